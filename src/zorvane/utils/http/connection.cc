#include "zorvane/utils/http/connection.h"


#include <exception>

#include "zorvane/log/log.h"

namespace zorvane::http::detail {
namespace {
constexpr std::string_view kTarget = "zorvane::utils::http";
}

Connection::Connection(tcp::socket s, const tcp::endpoint& peer, std::shared_ptr<Handler> h, const ServerOptions& o,
                       std::shared_ptr<const void> owner)
    : socket(std::move(s)),
      handler(std::move(h)),
      options(o),
      remote_address(peer.address().to_string()),
      owner_(std::move(owner)),
      timer_(socket.get_executor()) {
  boost::system::error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
}

void Connection::arm(std::chrono::milliseconds timeout) {
  deadline_ = Clock::now() + timeout;
  // The watchdog sleeps until timer_expiry_; wake it only when the new
  // deadline comes earlier (rare: most arms move the deadline later).
  if (deadline_ < timer_expiry_) timer_.cancel();
}

void Connection::disarm() { deadline_ = Clock::time_point::max(); }

void Connection::start_watchdog() {
  if (closed_) {
    timer_expiry_ = Clock::time_point::max();
    return;
  }
  const auto now = Clock::now();
  if (now >= deadline_) {
    close();
    timer_expiry_ = Clock::time_point::max();
    return;
  }
  // Sleep until the deadline; with none, recheck after the shortest timeout
  // so that a later arm() never needs to wake the timer.
  const auto shortest = std::min({options.header_timeout, options.idle_timeout, options.io_timeout});
  timer_expiry_ = deadline_ == Clock::time_point::max() ? now + shortest : deadline_;
  timer_.expires_at(timer_expiry_);
  timer_.async_wait([self = shared_from_this()](const boost::system::error_code&) { self->start_watchdog(); });
}

void Connection::close() {
  if (closed_) return;
  closed_ = true;
  boost::system::error_code ec;
  socket.shutdown(tcp::socket::shutdown_both, ec);
  socket.close(ec);
  timer_.cancel();
}

void Connection::begin_shutdown() {
  if (shutting_down_) return;
  shutting_down_ = true;
  if (on_shutdown) {
    on_shutdown();
  } else if (idle) {
    close();
  }
}

boost::asio::awaitable<Response> call_handler(Handler& handler, Request& request) {
  try {
    co_return co_await handler.handle(request);
  } catch (const std::exception& e) {
    log::error(kTarget, "Request handler failed", {{"error", e.what()}, {"path", std::string(request.path())}});
  } catch (...) {
    log::error(kTarget, "Request handler failed", {{"path", std::string(request.path())}});
  }
  co_return Response::empty(500);
}

const std::string& current_http_date() {
  thread_local std::time_t last = 0;
  thread_local std::string text;
  const std::time_t now = std::time(nullptr);
  if (now != last) {
    last = now;
    text = format_http_date(now);
  }
  return text;
}

bool header_safe(std::string_view text) {
  // No early exit: a loop without branches the compiler can vectorise, and
  // every header of every answer passes through here.
  bool unsafe = false;
  for (const char c : text) unsafe |= (c == '\r') | (c == '\n') | (c == '\0');
  return !unsafe;
}

}  // namespace zorvane::http::detail
