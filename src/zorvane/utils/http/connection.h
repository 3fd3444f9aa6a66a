// Internal to the HTTP server: what the HTTP/1.1 and HTTP/2 connection code
// share. Not for use outside src/zorvane/utils/http/.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include "zorvane/utils/http/server.h"

namespace zorvane::http::detail {

using tcp = boost::asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// One accepted connection. Everything here runs on the connection's strand
// (the socket's executor).
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // `owner` keeps the server (and so `options`) alive as long as the
  // connection; `peer` is the address the accept reported.
  Connection(tcp::socket socket, const tcp::endpoint& peer, std::shared_ptr<Handler> handler,
             const ServerOptions& options, std::shared_ptr<const void> owner);

  tcp::socket socket;
  const std::shared_ptr<Handler> handler;
  const ServerOptions& options;
  std::string remote_address;
  // The answer head being written; kept so that its room is reused.
  std::string head_buffer;

  // The watchdog closes the socket when the deadline passes without a new
  // arm(). It is a timer that re-arms itself from its completion handler
  // (on the strand), holding the connection until the socket is closed.
  // Started once, before the connection's task: nothing else touches the
  // connection yet.
  void arm(std::chrono::milliseconds timeout);
  void disarm();
  void start_watchdog();

  // Closes the socket; pending operations complete with an error.
  void close();
  bool closed() const { return closed_; }

  // Graceful shutdown reached this connection. `idle` connections close at
  // once; the protocol hook lets a busy one finish its requests first.
  void begin_shutdown();
  bool shutting_down() const { return shutting_down_; }
  bool idle = true;
  std::function<void()> on_shutdown;  // set by HTTP/2 while it serves

 private:
  std::shared_ptr<const void> owner_;
  boost::asio::steady_timer timer_;
  Clock::time_point deadline_ = Clock::time_point::max();
  Clock::time_point timer_expiry_ = Clock::time_point::max();
  bool closed_ = false;
  bool shutting_down_ = false;
};

// Runs the handler; an escaping exception becomes an empty 500 answer.
boost::asio::awaitable<Response> call_handler(Handler& handler, Request& request);

// The "date" header value for now, formatted at most once a second per thread.
const std::string& current_http_date();

// True when a header name or value can go on the wire as it is (no CR, LF or NUL).
bool header_safe(std::string_view text);

// The HTTP/2 client preface.
inline constexpr std::string_view kHttp2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// Serves HTTP/2 on the connection; `preread` holds the bytes already read,
// beginning with the client preface.
boost::asio::awaitable<void> serve_http2(std::shared_ptr<Connection> connection, std::string preread);

}  // namespace zorvane::http::detail
