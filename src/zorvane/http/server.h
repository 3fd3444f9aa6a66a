// The HTTP server core: one listener, each connection on a task of its own,
// HTTP/1.1 with keep-alive (and HTTP/2 without TLS for a client that opens with
// the HTTP/2 preface), the request head read first and the body then within a
// limit the handler picks per request, HEAD answered from the GET answer, and
// graceful shutdown. It knows no routes: a Handler answers every request.
//
// What the core answers itself, and then closes the connection: 431 for a
// head over ServerOptions::max_header_bytes, 400 for a malformed head or
// body, a request target or Host it refuses (request_head.h) or a framing it
// cannot trust, 501 for a transfer coding it does not decode, each with a
// one-line plain-text reason ("text/plain; charset=utf-8"); 408 with an
// empty body for a body that does not come in time (on HTTP/2 on its
// stream, the connection going on). Nothing that follows such a request on
// its connection is read as a request.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "zorvane/http/message.h"
#include "zorvane/result.h"

namespace zorvane::http {

class Handler {
 public:
  virtual ~Handler() = default;
  // Called once the head has arrived: the largest body this request may carry.
  // A longer body is not read; the request reaches handle() with
  // body_too_large set and an empty body, and the connection closes after it.
  virtual uint64_t body_limit(const Request& head) const;
  // The answer to a request that needs no wait, made at once; nothing when
  // the request is for handle(). The core asks this first of every request
  // it hands to the handler, on the connection's thread: an answer made here
  // costs no coroutine. Must not block, and leaves `request` as it found it
  // when it answers nothing. An exception escaping here becomes an empty 500
  // answer, as from handle(). The default answers nothing.
  virtual std::optional<Response> answer_now(Request& request);
  // Answers one request. Runs on the connection's task; may suspend. For HEAD
  // the core sends the answer's status and headers without its body. An
  // exception escaping here becomes an empty 500 answer.
  virtual boost::asio::awaitable<Response> handle(Request& request) = 0;
  // True (the default) when handle() needs a strand of its own: it awaits
  // several operations at once (with_timeout, parallel groups) or shares
  // executor-bound objects with other tasks. A handler that awaits one
  // operation at a time returns false; its HTTP/1.1 connections then run on
  // the executor itself, without a strand's hand-off at every completion.
  virtual bool needs_strand() const;
  // An answer the core makes itself to a request whose head it has read,
  // instead of calling handle(): 408 for a body that did not come within
  // ServerOptions::body_timeout, 400 or 501 for a framing or a head it
  // refuses. The handler may add header fields that every answer of its
  // own carries (the control API's CORS fields); the status and the body
  // stay the core's. The default adds nothing. Runs on the connection's
  // task; must not block.
  virtual void refused(const Request& head, Response& answer) const;
};

// A handler from a function (tests, small servers).
std::shared_ptr<Handler> make_handler(std::function<boost::asio::awaitable<Response>(Request&)> fn,
                                      uint64_t body_limit = 1024 * 1024);

struct ServerOptions {
  // The request head (request line and header fields) may not be longer; a
  // longer one gets 431 and the connection closes.
  size_t max_header_bytes = 16 * 1024;
  // A started request head must be complete within this time, and an idle
  // keep-alive connection is closed after it (slow or silent clients).
  std::chrono::milliseconds header_timeout{std::chrono::seconds(30)};
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(60)};
  // A request body must have arrived within this time after its head;
  // else the request is answered 408 (empty body) and the connection closes.
  std::chrono::milliseconds body_timeout{std::chrono::seconds(30)};
  // Sending an answer may make no progress for this long.
  std::chrono::milliseconds io_timeout{std::chrono::seconds(60)};
  // Back-pressure: at most this many bytes of answers wait unsent in a
  // connection's socket (TCP_NOTSENT_LOWAT) beyond what the client's window
  // takes. A client that does not read its answers holds its connection in
  // the write of one answer, costing no CPU, and its further (pipelined)
  // requests are not read, until it reads or the watchdog (io_timeout)
  // closes it; it cannot have the server make answers without end. Beyond
  // that, a connection takes up a pipelined request (one read with or
  // behind the request before it) only once its last answer has been sent
  // whole (nothing of it left unsent on our side): a client that pipelines
  // and does not read gets what its own window holds, and no answer is made
  // for it after that until it reads.
  uint32_t unsent_limit = 128 * 1024;
  // Serve HTTP/2 to clients that open with its preface.
  bool http2 = true;
  // Added to every answer as "server" when not empty.
  std::string server_name;
  // Accept and run the connections on the connection loops of the runtime
  // the executor belongs to (runtime::Runtime::connection_executors), when
  // it belongs to one: one loop accepts (the servers of a process take the
  // loops in turn) and serves each new connection itself unless it serves
  // more than one connection over the least loaded loop, which then takes
  // it. False: accept on a strand of the executor, and run each connection
  // on the executor (or on a strand of it when the handler needs one).
  bool connection_loops = true;
};

// A listening server. Build it with bind(), then start(); stop it with
// shutdown(). All members are safe to call from any thread.
class Server : public std::enable_shared_from_this<Server> {
 public:
  // Binds (with SO_REUSEADDR) and listens on address:port; port 0 picks a free
  // one. Accepts nothing until start(). Fails with a network error whose text
  // is the operating system's.
  static Result<std::shared_ptr<Server>> bind(boost::asio::any_io_executor executor, const std::string& address,
                                              uint16_t port, std::shared_ptr<Handler> handler,
                                              ServerOptions options = {});
  virtual ~Server() = default;

  // Starts accepting. Each connection runs on a connection loop of the
  // executor's runtime (see ServerOptions::connection_loops); otherwise on a
  // strand of the executor, or on the executor itself when the handler needs
  // no strand.
  virtual void start() = 0;
  // Graceful shutdown: stop accepting and close the listener at once, close
  // idle connections (and those still sending a request head), let requests in
  // progress finish and then close their connections. Idempotent.
  virtual void shutdown() = 0;
  // True once shut down and every connection has ended.
  virtual bool finished() const = 0;
  // Completes when finished() becomes true (or when the awaiting coroutine
  // is cancelled; then finished() tells). Bound it with runtime::with_timeout.
  virtual boost::asio::awaitable<void> wait() = 0;

  virtual uint16_t port() const = 0;
  // "address:port" as bound, e.g. "0.0.0.0:8080".
  virtual std::string address() const = 0;
  virtual size_t open_connections() const = 0;
};

}  // namespace zorvane::http
