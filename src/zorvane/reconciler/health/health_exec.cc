// The command probe: a program run without a shell, judged by its exit code.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <cerrno>
#include <optional>
#include <system_error>
#include <vector>

#include "zorvane/log/log.h"
#include "zorvane/platform/command.h"
#include "zorvane/platform/system.h"
#include "zorvane/reconciler/health/health.h"
#include "zorvane/reconciler/health/health_support.h"
#include "zorvane/reconciler/health/log_targets.h"
#include "zorvane/runtime/errors.h"
#include "zorvane/runtime/runtime.h"
#include "zorvane/runtime/with_timeout.h"
#include "zorvane/text.h"

namespace zorvane::reconciler {
namespace {

namespace asio = boost::asio;

ZorvaneError os_error(int err) { return ZorvaneError::io(std::error_code(err, std::generic_category())); }

// The exit status as the probe compares it: the code of a process that
// exited, -1 for one a signal ended.
int exit_code_of(const siginfo_t& info) { return info.si_code == CLD_EXITED ? info.si_status : -1; }

// One started probe command and the pidfd that names it. Whatever way the
// probe ends, no process of it outlives it: unless it has been reaped, the
// destructor kills its whole process group with SIGKILL and has the blocking
// pool reap it (the kill lands at once; only the reap is left to wait for).
class ProbeProcess {
 public:
  ProbeProcess(const asio::any_io_executor& executor, platform::DetachedChild child)
      : pid_(child.pid), pidfd_(executor, child.pidfd.release()) {}
  ~ProbeProcess() {
    if (reaped_) return;
    kill_group();
    const int fd = pidfd_.release();
    asio::post(runtime::blocking_pool(), [fd] {
      siginfo_t info{};
      while (::waitid(P_PIDFD, static_cast<id_t>(fd), &info, WEXITED) != 0 && errno == EINTR) {
      }
      ::close(fd);
    });
  }
  ProbeProcess(const ProbeProcess&) = delete;
  ProbeProcess& operator=(const ProbeProcess&) = delete;

  // The group id is the pid, which stays reserved until the reap, so the
  // signal cannot reach a stranger. Through the guard, as every signal is.
  void kill_group() { (void)platform::default_system().kill(-static_cast<std::int64_t>(pid_), SIGKILL); }

  // The exit code when the process has ended (it is then reaped), none while
  // it runs.
  Result<std::optional<int>> try_reap() {
    siginfo_t info{};
    for (;;) {
      if (::waitid(P_PIDFD, static_cast<id_t>(pidfd_.native_handle()), &info, WEXITED | WNOHANG) == 0) break;
      if (errno != EINTR) return os_error(errno);
    }
    if (info.si_pid == 0) return std::optional<int>();
    reaped_ = true;
    return std::optional<int>(exit_code_of(info));
  }

  // Waits for the end and reaps; cancelled_error() when the wait is cancelled.
  asio::awaitable<Result<int>> wait() {
    for (;;) {
      Result<std::optional<int>> ended = try_reap();
      if (!ended) co_return std::move(ended).error();
      if (*ended) co_return **ended;
      // The pidfd turns readable when the process exits.
      auto [ec] = co_await pidfd_.async_wait(asio::posix::stream_descriptor::wait_read,
                                             asio::as_tuple(asio::use_awaitable));
      if (ec == asio::error::operation_aborted) co_return runtime::cancelled_error();
      if (ec) co_return os_error(ec.value());
    }
  }

 private:
  int pid_;
  asio::posix::stream_descriptor pidfd_;
  bool reaped_ = false;
};

}  // namespace

boost::asio::awaitable<Result<HealthStatus>> HealthChecker::check_exec(const std::vector<std::string>& command,
                                                                       std::int32_t expected_exit_code,
                                                                       std::chrono::nanoseconds timeout,
                                                                       log::Level passed) const {
  if (command.empty()) {
    log::warn(kHealthTarget, "Empty command provided for exec health check");
    co_return HealthStatus::unhealthy("No command configured");
  }
  log::debug(kHealthTarget, "Performing exec health check",
             {{"program", command.front()},
              {"args", debug_list(std::vector<std::string>(command.begin() + 1, command.end()))}});
  const std::string command_text = debug_list(command);
  const auto command_failed = [&](const ZorvaneError& error) {
    const std::string text = error.message();
    log::error(kHealthTarget, "Exec health check failed: command error", {{"command", command_text}, {"error", text}});
    return HealthStatus::unhealthy("Command failed: " + text);
  };

  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  Result<platform::DetachedChild> started = platform::spawn_detached(command);
  if (!started) co_return command_failed(started.error());
  ProbeProcess process(executor, std::move(*started));

  std::optional<Result<int>> ended =
      co_await runtime::with_timeout(std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout),
                                     process.wait());
  if (!ended) {
    // An end that is already known when the deadline passes counts as an end.
    Result<std::optional<int>> late = process.try_reap();
    if (late && *late) ended.emplace(**late);
  }
  if (!ended) {
    log::error(kHealthTarget, "Exec health check timed out",
               {{"command", command_text}, {"timeout_ms", health_detail::whole_millis(timeout)}});
    process.kill_group();
    (void)co_await process.wait();
    co_return HealthStatus::unhealthy("Command timed out");
  }
  if (!ended->ok()) {
    if (runtime::is_cancelled(ended->error())) co_return std::move(*ended).error();
    co_return command_failed(ended->error());
  }

  const int actual = ended->value();
  if (actual == expected_exit_code) {
    if (log::enabled(passed)) log::emit(passed, kHealthTarget, "Exec health check passed", {{"command", command_text}, {"exit_code", actual}});
    co_return HealthStatus::healthy();
  }
  log::warn(kHealthTarget, "Exec health check failed: unexpected exit code",
            {{"command", command_text}, {"expected", expected_exit_code}, {"actual", actual}});
  co_return HealthStatus::unhealthy(fmt::format("Command exited with code {} (expected {})", actual, expected_exit_code));
}

}  // namespace zorvane::reconciler
