// The TCP probe: one connect to 127.0.0.1 on the port, closed at once.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
#include <system_error>

#include "zorvane/log/log.h"
#include "zorvane/reconciler/health/health.h"
#include "zorvane/reconciler/health/health_support.h"
#include "zorvane/runtime/errors.h"
#include "zorvane/runtime/run_blocking.h"
#include "zorvane/runtime/saturating_time.h"
#include "zorvane/runtime/with_timeout.h"

namespace zorvane::reconciler {
namespace {

using health_detail::kTarget;
using std::chrono::steady_clock;

// A blocking connect to 127.0.0.1:port that gives up after `timeout`; the
// socket is closed before returning, nothing is sent or read. 0 on success,
// else the errno (ETIMEDOUT when the time ran out).
int connect_loopback(std::uint16_t port, std::chrono::nanoseconds timeout) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

  int err = 0;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) err = errno;
  if (err == EINPROGRESS) {
    const auto deadline = runtime::add(steady_clock::now(), timeout);
    for (;;) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - steady_clock::now());
      if (left.count() <= 0) {
        err = ETIMEDOUT;
        break;
      }
      pollfd p{fd, POLLOUT, 0};
      const int n = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 60000)));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        err = errno;
        break;
      }
      if (n == 0) continue;  // a slice of the wait ended; the deadline decides
      socklen_t len = sizeof err;
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      break;
    }
  }
  ::close(fd);
  return err;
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

  // The connect blocks a thread of the blocking pool, never a runtime
  // thread; when the wait below gives up first, the job still ends by its own
  // time-out and its result is dropped.
  auto job = [p, timeout] { return connect_loopback(p, timeout); };
  std::optional<Result<int>> done =
      co_await runtime::with_timeout(std::chrono::duration_cast<steady_clock::duration>(timeout), runtime::run_blocking(job));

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
  log::info(kTarget, "TCP health check passed", {{"service", service}, {"port", p}});
  co_return HealthStatus::healthy();
}

}  // namespace zorvane::reconciler
