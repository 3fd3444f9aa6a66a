/*
 * Starts programs through launch() and turns their outcome into a result. run_command_posix
 * collects a program's output over two pipes and waits for its end; spawn_detached returns once
 * the child runs, handing over its pid and a pidfd. The first depends on a fixed order: open
 * pipes, launch, close the parent's write ends, drain, then waitpid.
 */
#include "zorvane/platform/command.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include "zorvane/platform/launcher.h"

namespace zorvane::platform {
namespace {

// Both ends of a pipe; the reading end, declared last, closes first.
struct Pipe {
  UniqueFd write;
  UniqueFd read;
};

ZorvaneError spawn_error(const std::string& program, int err) {
  return ZorvaneError::process(fmt::format("Failed to run {}: {}", program, std::strerror(err)));
}

// Reads both pipes until both reach end of file.
void drain(Pipe& out_pipe, Pipe& err_pipe, std::string& out, std::string& err) {
  pollfd fds[2] = {{out_pipe.read.get(), POLLIN, 0}, {err_pipe.read.get(), POLLIN, 0}};
  std::string* sinks[2] = {&out, &err};
  int open_count = 2;
  char buf[8192];
  while (open_count > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < 2; ++i) {
      // Any revents bit leads to a read, not just POLLIN: a closed pipe may report only POLLHUP,
      // and the read returning 0 is what ends that side.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        fds[i].fd = -1;  // poll ignores negative descriptors
        --open_count;
      }
    }
  }
}

}  // namespace

Result<CommandOutput> run_command_posix(const std::vector<std::string>& argv) {
  if (argv.empty()) return ZorvaneError::process("Failed to run a command: no program given");
  const std::string& program = argv.front();

  // O_CLOEXEC keeps a program started elsewhere at the same time from inheriting a write end,
  // which would hold back end of file here.
  Pipe out_pipe, err_pipe;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return spawn_error(program, errno);
  out_pipe.read.reset(fds[0]);
  out_pipe.write.reset(fds[1]);
  if (::pipe2(fds, O_CLOEXEC) != 0) return spawn_error(program, errno);
  err_pipe.read.reset(fds[0]);
  err_pipe.write.reset(fds[1]);

  LaunchSpec spec;
  spec.argv = argv;
  spec.search_path = true;
  spec.stdout_fd = out_pipe.write.get();
  spec.stderr_fd = err_pipe.write.get();
  Result<pid_t> launched = launch(spec);
  if (!launched) return spawn_error(program, launched.error().io_error().value());
  const pid_t pid = *launched;
  // While the parent holds a write end, its pipe never reaches end of file and drain() would wait
  // forever.
  out_pipe.write.reset();
  err_pipe.write.reset();

  CommandOutput result;
  // Drained before waitpid: a child that fills a pipe blocks in its write and would never exit.
  drain(out_pipe, err_pipe, result.out, result.err);

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return spawn_error(program, errno);
  }
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.term_signal = WTERMSIG(status);
  }
  return result;
}

Result<DetachedChild> spawn_detached(const std::vector<std::string>& argv) {
  const auto io_error = [](int err) { return ZorvaneError::io(std::error_code(err, std::generic_category())); };
  LaunchSpec spec;
  spec.argv = argv;
  spec.search_path = true;
  // The child leads a group whose id is its pid, which is what lets kill(-pid) below reach its
  // descendants in that group too.
  spec.own_group = true;
  Result<pid_t> launched = launch(spec);
  if (!launched) return io_error(launched.error().io_error().value());
  const pid_t pid = *launched;

  // The pid cannot have been reused yet: even a child that has already exited keeps it until it is
  // reaped.
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!pidfd) {
    // Without a pidfd nobody could await it: undo the start.
    const int err = errno;
    ::kill(-pid, SIGKILL);
    // Reaps the killed child so that no zombie stays.
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return io_error(err);
  }
  return DetachedChild{pid, std::move(pidfd)};
}

}  // namespace zorvane::platform
