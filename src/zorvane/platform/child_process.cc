#include "zorvane/platform/child_process.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <system_error>
#include <utility>

namespace zorvane::platform {
namespace asio = boost::asio;

namespace {

ZorvaneError os_error(int code) { return ZorvaneError::io(std::error_code(code, std::system_category())); }

ExitStatus exit_status(const siginfo_t& info) {
  ExitStatus status;
  if (info.si_code == CLD_EXITED) {
    status.exited = true;
    status.code = info.si_status;
  } else {
    status.signal = info.si_status;
  }
  return status;
}

void kill_and_reap(pid_t pid) {
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

GatedChild::GatedChild(pid_t pid, UniqueFd gate, UniqueFd exec_status, ChildProcess child)
    : pid_(pid), gate_(std::move(gate)), exec_status_(std::move(exec_status)), child_(std::move(child)) {}

GatedChild::GatedChild(GatedChild&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      gate_(std::move(other.gate_)),
      exec_status_(std::move(other.exec_status_)),
      child_(std::move(other.child_)) {
  other.child_.reset();
}

GatedChild::~GatedChild() { abandon(); }

void GatedChild::abandon() {
  if (pid_ <= 0) return;
  // The child runs nothing but the gate's read: nobody else may reap it, so
  // the pid still names it.
  gate_.reset();
  exec_status_.reset();
  kill_and_reap(std::exchange(pid_, -1));
  child_.reset();
}

UniqueFd GatedChild::open_gate() {
  const char go = 1;
  ssize_t sent = 0;
  do {
    sent = ::send(gate_.get(), &go, 1, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  gate_.reset();
  return std::move(exec_status_);
}

Result<ChildProcess> GatedChild::finish(int outcome) {
  if (outcome == 0) {
    pid_ = -1;
    ChildProcess child = std::move(*child_);
    child_.reset();
    return child;
  }
  child_.reset();
  // It has exited (its end of the report is closed) or is about to: reaped here.
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  if (outcome == kEndedBeforeExec) return ended_before_exec_error(describe_wait_status(status));
  return os_error(outcome);
}

Result<ChildProcess> GatedChild::release_blocking() && {
  UniqueFd report = open_gate();
  const int outcome = read_exec_report(report.get());
  report.reset();
  return finish(outcome);
}

asio::awaitable<Result<ChildProcess>> GatedChild::release() && {
  // The report read on the executor of the child's waiter: the exec closes
  // the child's end (close-on-exec) after its word, or the child sends the
  // errno of what failed and exits.
  asio::posix::stream_descriptor report(child_->waiter.executor(), open_gate().release());
  ExecReport reading;
  char buf[16];
  while (!reading.done()) {
    auto [ec, got] = co_await report.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (got > 0) reading.take(buf, got);
    if (ec == asio::error::eof) {
      reading.closed();
    } else if (ec && !reading.done()) {
      // The report cannot be read: the child cannot be told to have run.
      report.close();
      co_return finish(EIO);
    }
  }
  report.close();
  co_return finish(reading.outcome());
}

Result<GatedChild> spawn_gated(const asio::any_io_executor& executor, const SpawnSpec& spec) {
  // Output descriptors at 0-2 could be clobbered by the dup2s before them.
  if (spec.stdout_fd <= 2 || spec.stderr_fd <= 2) return os_error(EINVAL);
  LaunchSpec launch;
  launch.argv.reserve(spec.args.size() + 1);
  launch.argv.push_back(spec.program.native());
  launch.argv.insert(launch.argv.end(), spec.args.begin(), spec.args.end());
  launch.env = spec.env;
  launch.working_directory = spec.working_directory;
  launch.stdout_fd = spec.stdout_fd;
  launch.stderr_fd = spec.stderr_fd;
  launch.own_group = true;
  ZORVANE_TRY_ASSIGN(HeldChild held, launch_held(launch));

  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, held.pid, 0));
  if (pidfd < 0) {
    // Without a pidfd the child could not be reaped cleanly later; undo it.
    const int e = errno;
    kill_and_reap(held.pid);
    return os_error(e);
  }
  ChildProcess child{held.pid, ChildWaiter(asio::posix::stream_descriptor(executor, pidfd), held.pid)};
  return GatedChild(held.pid, std::move(held.gate), std::move(held.exec_report), std::move(child));
}

Result<ChildProcess> spawn_child(const asio::any_io_executor& executor, const SpawnSpec& spec) {
  ZORVANE_TRY_ASSIGN(GatedChild gated, spawn_gated(executor, spec));
  return std::move(gated).release_blocking();
}

asio::awaitable<Result<ExitStatus>> ChildWaiter::wait() {
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PIDFD, static_cast<id_t>(pidfd_.native_handle()), &info, WEXITED | WNOHANG) == 0) {
      if (info.si_pid != 0) co_return exit_status(info);
    } else if (errno != EINTR) {
      co_return os_error(errno);
    }
    // The pidfd turns readable when the child exits.
    auto [ec] = co_await pidfd_.async_wait(asio::posix::stream_descriptor::wait_read, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return ZorvaneError::io(std::error_code(ec.value(), std::system_category()));
  }
}

}  // namespace zorvane::platform
