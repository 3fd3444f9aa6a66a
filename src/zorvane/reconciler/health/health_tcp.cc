// The TCP probe: one connect to 127.0.0.1 on the port, closed at once; or,
// within a pass, the pass's reading of the listeners where it lists the port.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <system_error>

#include "zorvane/log/log.h"
#include "zorvane/reconciler/health/health.h"
#include "zorvane/reconciler/health/health_support.h"
#include "zorvane/reconciler/health/log_targets.h"
#include "zorvane/runtime/errors.h"
#include "zorvane/runtime/with_timeout.h"

namespace zorvane::reconciler {
namespace {

namespace asio = boost::asio;

// Begins a connect to 127.0.0.1:port on the non-blocking socket `fd`: the
// kernel answers a loopback connect within the call (accepted or refused),
// so the answer is there at once, without the reactor, a timer or a task;
// only a full backlog leaves it in progress (none here).
std::optional<int> connect_at_once(int fd, std::uint16_t port) {
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(port);
  target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) == 0) return 0;
  if (errno != EINPROGRESS) return errno;
  pollfd ready{fd, POLLOUT, 0};
  if (::poll(&ready, 1, 0) != 1) return std::nullopt;
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
  return err;
}

// The end of a connect left in progress on `socket`, which is closed before
// returning; nothing is sent or read. 0 on success, else the errno of the
// connect; cancelled_error() when the caller gave up.
asio::awaitable<Result<int>> connect_finished(asio::ip::tcp::socket socket) {
  auto [ec] = co_await socket.async_wait(asio::ip::tcp::socket::wait_write, asio::as_tuple(asio::use_awaitable));
  if (ec == asio::error::operation_aborted) co_return runtime::cancelled_error();
  if (ec) co_return ec.value();
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) co_return errno;
  co_return err;
}

std::string os_text(int err) { return std::error_code(err, std::generic_category()).message(); }

}  // namespace

boost::asio::awaitable<Result<HealthStatus>> HealthChecker::check_tcp(const ServiceInstance& instance,
                                                                      std::optional<std::uint16_t> port,
                                                                      std::chrono::nanoseconds timeout,
                                                                      ListenerReading* listeners) const {
  const std::string& service = instance.service.name;
  if (!port) {
    log::warn(kHealthTarget, "No TCP port configured for health check", {{"service", service}});
    co_return HealthStatus::unhealthy("No TCP port configured");
  }
  const std::uint16_t p = *port;
  if (log::enabled(log::Level::Debug)) {
    log::debug(kHealthTarget, "Performing TCP health check", {{"service", service}, {"addr", fmt::format("127.0.0.1:{}", p)}});
  }
  const log::Level passed = health_detail::passed_level(instance);
  // A listener the pass's reading shows a connect would reach: open, with no
  // connect of its own. Any other port is tried.
  if (listeners != nullptr && listeners->reachable(p)) {
    if (log::enabled(passed)) log::emit(passed, kHealthTarget, "TCP health check passed", {{"service", service}, {"port", p}});
    co_return HealthStatus::healthy();
  }

  // Made here, not by a socket object, so that it is close-on-exec: a
  // service spawned meanwhile must not inherit it.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  std::optional<Result<int>> done;
  if (fd < 0) {
    done.emplace(errno);
  } else if (const std::optional<int> answered = connect_at_once(fd, p)) {
    ::close(fd);
    done.emplace(*answered);
  } else {
    asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
    boost::system::error_code assigned;
    socket.assign(asio::ip::tcp::v4(), fd, assigned);
    if (assigned) {
      ::close(fd);
      done.emplace(assigned.value());
    } else {
      done = co_await runtime::with_timeout(std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout),
                                            connect_finished(std::move(socket)));
    }
  }

  if (!done) {
    log::error(kHealthTarget, "TCP health check timed out",
               {{"service", service}, {"port", p}, {"timeout_ms", health_detail::whole_millis(timeout)}});
    co_return HealthStatus::unhealthy(fmt::format("TCP connection timed out on port {}", p));
  }
  if (!done->ok()) {
    if (runtime::is_cancelled(done->error())) co_return std::move(*done).error();
    const std::string error = done->error().to_string();
    log::error(kHealthTarget, "TCP health check failed: spawn error", {{"service", service}, {"port", p}, {"error", error}});
    co_return HealthStatus::unhealthy("Internal error: " + error);
  }
  if (const int err = done->value(); err != 0) {
    const std::string error = os_text(err);
    log::warn(kHealthTarget, "TCP health check failed: connection refused",
              {{"service", service}, {"port", p}, {"error", error}});
    co_return HealthStatus::unhealthy(fmt::format("TCP connection failed on port {}: {}", p, error));
  }
  if (log::enabled(passed)) log::emit(passed, kHealthTarget, "TCP health check passed", {{"service", service}, {"port", p}});
  co_return HealthStatus::healthy();
}

}  // namespace zorvane::reconciler
