// The TCP probe: one connect to 127.0.0.1 on the port, closed at once.
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <chrono>
#include <string>
#include <system_error>

#include "zorvane/log/log.h"
#include "zorvane/reconciler/health/health.h"
#include "zorvane/reconciler/health/health_support.h"
#include "zorvane/runtime/errors.h"
#include "zorvane/runtime/with_timeout.h"

namespace zorvane::reconciler {
namespace {

namespace asio = boost::asio;
using health_detail::kTarget;

// A connect to 127.0.0.1:port on the caller's executor; the socket is closed
// before returning, nothing is sent or read. A loopback connect needs no
// thread of its own: the kernel answers it at once (accepted or refused), and
// only a full backlog makes it wait, for the caller's time-out. 0 on success,
// else the errno of the connect; cancelled_error() when the caller gave up.
asio::awaitable<Result<int>> connect_loopback(std::uint16_t port) {
  // Made here, not by the socket object, so that it is close-on-exec: a
  // service spawned meanwhile must not inherit it.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) co_return errno;
  asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
  boost::system::error_code assigned;
  socket.assign(asio::ip::tcp::v4(), fd, assigned);
  if (assigned) {
    ::close(fd);
    co_return assigned.value();
  }
  const asio::ip::tcp::endpoint target(asio::ip::address_v4::loopback(), port);
  auto [ec] = co_await socket.async_connect(target, asio::as_tuple(asio::use_awaitable));
  if (ec == asio::error::operation_aborted) co_return runtime::cancelled_error();
  co_return ec.value();
}

std::string os_text(int err) { return std::error_code(err, std::generic_category()).message(); }

}  // namespace

boost::asio::awaitable<Result<HealthStatus>> HealthChecker::check_tcp(const ServiceInstance& instance,
                                                                      std::optional<std::uint16_t> port,
                                                                      std::chrono::nanoseconds timeout) const {
  const std::string& service = instance.service.name;
  if (!port) {
    log::warn(kTarget, "No TCP port configured for health check", {{"service", service}});
    co_return HealthStatus::unhealthy("No TCP port configured");
  }
  const std::uint16_t p = *port;
  log::debug(kTarget, "Performing TCP health check", {{"service", service}, {"addr", fmt::format("127.0.0.1:{}", p)}});

  std::optional<Result<int>> done =
      co_await runtime::with_timeout(std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout),
                                     connect_loopback(p));

  if (!done) {
    log::error(kTarget, "TCP health check timed out",
               {{"service", service}, {"port", p}, {"timeout_ms", health_detail::whole_millis(timeout)}});
    co_return HealthStatus::unhealthy(fmt::format("TCP connection timed out on port {}", p));
  }
  if (!done->ok()) {
    if (runtime::is_cancelled(done->error())) co_return std::move(*done).error();
    const std::string error = done->error().to_string();
    log::error(kTarget, "TCP health check failed: spawn error", {{"service", service}, {"port", p}, {"error", error}});
    co_return HealthStatus::unhealthy("Internal error: " + error);
  }
  if (const int err = done->value(); err != 0) {
    const std::string error = os_text(err);
    log::warn(kTarget, "TCP health check failed: connection refused",
              {{"service", service}, {"port", p}, {"error", error}});
    co_return HealthStatus::unhealthy(fmt::format("TCP connection failed on port {}: {}", p, error));
  }
  if (log::enabled(health_detail::passed_level(instance))) {
    log::emit(health_detail::passed_level(instance), kTarget, "TCP health check passed", {{"service", service}, {"port", p}});
  }
  co_return HealthStatus::healthy();
}

}  // namespace zorvane::reconciler
