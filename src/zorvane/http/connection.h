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
#include <string_view>

#include "zorvane/http/server.h"

namespace zorvane::http::detail {

using tcp = boost::asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// One accepted connection. The socket is used by the connection's own task
// (or, for HTTP/2, by the tasks on its session's strand) only. The watchdog
// and a graceful shutdown reach it from any thread: they never touch the
// socket object, they shut the descriptor down (which the task alone closes),
// so that the task's pending operation ends and the task closes the socket
// itself. This lets an HTTP/1.1 connection run without a strand.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // `owner` keeps the server (and so `options`) alive as long as the
  // connection; `peer` is the address the accept reported. `set_options`:
  // the socket does not have the connection options of
  // set_connection_options() from its listener yet.
  Connection(tcp::socket socket, const tcp::endpoint& peer, std::shared_ptr<Handler> handler,
             const ServerOptions& options, std::shared_ptr<const void> owner, bool set_options);

  tcp::socket socket;
  const std::shared_ptr<Handler> handler;
  const ServerOptions& options;
  std::string remote_address;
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

// An answer the core makes itself (see server.h): `status` with `reason`
// and a line end as a plain-text body, or no body when `reason` is empty.
// With the request's head (`head` not null) the handler adds its fields.
Response core_answer(unsigned status, std::string_view reason, const Request* head, const Handler& handler);

// Runs the handler; an escaping exception becomes an empty 500 answer.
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

// Serves the connection until it closes: HTTP/1.1, or HTTP/2 for a client
// that opens with its preface (when the options allow it).
boost::asio::awaitable<void> run_connection(std::shared_ptr<Connection> connection);

// Serves HTTP/2 on the connection; `preread` holds the bytes already read,
// beginning with the client preface.
boost::asio::awaitable<void> serve_http2(std::shared_ptr<Connection> connection, std::string preread);

}  // namespace zorvane::http::detail
