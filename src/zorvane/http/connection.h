// Internal to the HTTP server: what the HTTP/1.1 and HTTP/2 connection code
// share. Not for use outside src/zorvane/http/.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "zorvane/http/server.h"

namespace zorvane::http::detail {

using tcp = boost::asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Where a new connection's task begins, after its first bytes were tried on
// the bare descriptor (serve_first_at_once).
struct FirstRead {
  std::string bytes;         // read and not answered: what the task parses first
  bool queue_empty = false;  // that read found the socket's queue empty: the task waits before it reads
  bool declined = false;     // the handler's answer_now() declined the request `bytes` begin with
  bool answered = false;     // a request was answered and the connection stays open
  // An answer made at once that did not leave whole in that one send (or
  // is not held in memory): the task writes the rest of it first.
  struct Pending {
    bool chunked = false;
    bool send_body = true;
    std::string head;
    Response answer;
    size_t sent = 0;  // of the head and body
    bool keep_alive = false;
  };
  std::optional<Pending> pending;
};

// One accepted connection. The socket is used by the connection's own task
// (or, for HTTP/2, by the tasks on its session's strand) only. The watchdog
// and a graceful shutdown reach it from any thread: they never touch the
// socket object, they shut the descriptor down (which the task alone closes),
// so that the task's pending operation ends and the task closes the socket
// itself. This lets an HTTP/1.1 connection run without a strand.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // `owner` keeps the server (and so `options`) alive as long as the
  // connection; `remote_address` is the peer's address as text
  // (address_text). The socket has the options of set_connection_options().
  Connection(tcp::socket socket, std::string remote_address, std::shared_ptr<Handler> handler,
             const ServerOptions& options, std::shared_ptr<const void> owner);

  tcp::socket socket;
  const std::shared_ptr<Handler> handler;
  const ServerOptions& options;
  std::string remote_address;
  // Where the task begins (set before it starts).
  FirstRead first;
  // The answer head being written; kept so that its room is reused.
  std::string head_buffer;

  // The watchdog shuts the connection down when the deadline passes without
  // a new arm(). It is a timer that re-arms itself from its completion
  // handler, holding the connection until it is closed; the first arm()
  // starts it, so a connection served without a wait never sets a timer.
  // arm() and disarm() come from the connection's task, before each wait.
  void arm(std::chrono::milliseconds timeout);
  void disarm();
  // Like arm(), for a read the client may still be answered after: when this
  // deadline passes, the connection is not cut but its reading side is shut
  // down, so that the pending read ends (as at the end of the stream) and
  // read_timed_out() tells the task, which answers and then closes.
  void arm_read(std::chrono::milliseconds timeout);
  bool read_timed_out() const { return read_timed_out_.load(); }

  // From the connection's task: closes the socket; the watchdog lets go.
  void close();
  // True once closed, or shut down by the watchdog or by begin_shutdown().
  bool closed() const { return closed_.load(); }

  // Graceful shutdown reached this connection (any thread). `idle`
  // connections are shut down at once; the protocol hook lets a busy one
  // finish its requests first.
  void begin_shutdown();
  bool shutting_down() const { return shutting_down_.load(); }
  // Set by the task: true while it waits for (or reads) a request head.
  std::atomic<bool> idle{true};
  // HTTP/2 while it serves: called (under the connection's lock, from any
  // thread) when the graceful shutdown comes; it must only hand the work on
  // to the session's strand. True when the shutdown had already begun, in
  // which case the hook will not be called. nullptr removes it.
  bool set_on_shutdown(std::function<void()> hook);

 private:
  using Ticks = Clock::rep;
  static constexpr Ticks kNever = Clock::time_point::max().time_since_epoch().count();

  void arm_until(std::chrono::milliseconds timeout, bool answerable);
  void watch();          // under mu_
  void shut_down_now();  // under mu_; the descriptor stays open

  std::shared_ptr<const void> owner_;
  const int fd_;
  std::mutex mu_;  // the timer, the descriptor's shutdown and close, the hook
  boost::asio::steady_timer timer_;
  // Deadline and timer expiry, as clock ticks, in the order that lets arm()
  // skip the lock: it wakes the timer only when its deadline comes first.
  std::atomic<Ticks> deadline_{kNever};
  std::atomic<Ticks> timer_expiry_{kNever};
  std::atomic<bool> closed_{false};
  // The deadline set is arm_read()'s; its expiry has stopped the reading.
  std::atomic<bool> answerable_{false};
  std::atomic<bool> read_timed_out_{false};
  std::atomic<bool> shutting_down_{false};
  bool socket_closed_ = false;
  bool watchdog_started_ = false;  // the task's own
  std::function<void()> on_shutdown_;
};

// Every connection's socket options: TCP_NODELAY (an answer goes out as it
// is written, not after the client's acknowledgement of the one before) and
// TCP_NOTSENT_LOWAT of unsent_limit_option(). Set on the listening socket,
// the accepted ones take them from it. Failures are ignored: both only
// tune the sending.
void set_connection_options(int fd, const ServerOptions& options);
int unsent_limit_option(const ServerOptions& options);

// A peer's address as text ("127.0.0.1", an IPv6 address as Boost.Asio writes it).
std::string address_text(const boost::asio::ip::address& address);

// A new connection's first request, served on its bare descriptor before
// anything else is made for it (no socket object, no registration with the
// reactor, no task): read without a wait, parsed as a plain head
// (plain_head.h), checked (request_head.h), answered by the handler's
// answer_now() and sent in one call without a wait. True when that was the
// whole of the connection, and `fd` is closed: the answer left and the
// request asked for the connection's end, or the client had gone (its end
// of the stream, or an error, before any request). False otherwise, with
// `first` telling where the connection's task begins; `fd` stays open.
// Anything less plain (no whole head yet, a body, a refusal, the HTTP/2
// preface, a request the handler does not answer at once, pipelined
// requests behind a kept-alive one) is left to the task, which then sees
// the bytes as if it had read them itself. Runs on the accepting thread;
// never waits.
bool serve_first_at_once(int fd, const std::string& remote_address, Handler& handler, const ServerOptions& options,
                         FirstRead& first);

// An answer the core makes itself (see server.h): `status` with `reason`
// and a line end as a plain-text body, or no body when `reason` is empty.
// With the request's head (`head` not null) the handler adds its fields.
Response core_answer(unsigned status, std::string_view reason, const Request* head, const Handler& handler);

// The handler's answer_now(); an escaping exception becomes an empty 500 answer.
std::optional<Response> answer_at_once(Handler& handler, Request& request);
// Runs the handler (answer_now(), else handle()); an escaping exception
// becomes an empty 500 answer.
boost::asio::awaitable<Response> call_handler(Handler& handler, Request& request);
// The answer to a handler that threw `failure`, logged as "Request handler
// failed": for a caller that awaits the handler in its own frame.
Response handler_failed(const Request& request, const std::exception_ptr& failure);

// The "date" header value for now, formatted at most once a second per thread.
const std::string& current_http_date();

// True when a header name or value can go on the wire as it is (no CR, LF or NUL).
bool header_safe(std::string_view text);

// The HTTP/2 client preface.
inline constexpr std::string_view kHttp2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// Serves the connection until it closes, from where `first` left it:
// HTTP/1.1, or HTTP/2 for a client that opens with its preface (when the
// options allow it).
boost::asio::awaitable<void> run_connection(std::shared_ptr<Connection> connection);

// Serves HTTP/2 on the connection; `preread` holds the bytes already read,
// beginning with the client preface.
boost::asio::awaitable<void> serve_http2(std::shared_ptr<Connection> connection, std::string preread);

}  // namespace zorvane::http::detail
