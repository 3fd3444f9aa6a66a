#include "zorvane/platform/command.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

extern char** environ;

namespace zorvane::platform {
namespace {

struct Pipe {
  int read = -1;
  int write = -1;
  ~Pipe() {
    if (read >= 0) ::close(read);
    if (write >= 0) ::close(write);
  }
  void close_write() {
    if (write >= 0) ::close(write);
    write = -1;
  }
};

// Spawn attributes and file actions, destroyed on every path out.
struct SpawnSetup {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  SpawnSetup() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // Standard input from /dev/null; standard output and error onto the given
  // descriptors, or /dev/null for -1; nothing above 2 inherited; empty
  // signal mask and default dispositions; a process group of its own when
  // `own_group`. 0 or the first error.
  int configure(int out_fd, int err_fd, bool own_group) {
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (own_group) {
      flags |= POSIX_SPAWN_SETPGROUP;
      if (int e = posix_spawnattr_setpgroup(&attr, 0)) return e;
    }
    if (int e = posix_spawnattr_setsigmask(&attr, &none)) return e;
    if (int e = posix_spawnattr_setsigdefault(&attr, &all)) return e;
    if (int e = posix_spawnattr_setflags(&attr, flags)) return e;
    if (int e = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0)) return e;
    const int targets[2] = {out_fd, err_fd};
    for (int fd = 1; fd <= 2; ++fd) {
      const int target = targets[fd - 1];
      const int e = target >= 0 ? posix_spawn_file_actions_adddup2(&actions, target, fd)
                                : posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_WRONLY, 0);
      if (e != 0) return e;
    }
    // Descriptors opened without close-on-exec elsewhere (sockets, for one)
    // must not reach the child.
    return posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  }
};

// The NULL-terminated pointer array exec wants; the strings must outlive it.
std::vector<char*> exec_args(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  return args;
}

ZorvaneError spawn_error(const std::string& program, int err) {
  return ZorvaneError::process(fmt::format("Failed to run {}: {}", program, std::strerror(err)));
}

// Reads both pipes until both reach end of file.
void drain(Pipe& out_pipe, Pipe& err_pipe, std::string& out, std::string& err) {
  pollfd fds[2] = {{out_pipe.read, POLLIN, 0}, {err_pipe.read, POLLIN, 0}};
  std::string* sinks[2] = {&out, &err};
  int open_count = 2;
  char buf[8192];
  while (open_count > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < 2; ++i) {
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

  Pipe out_pipe, err_pipe;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return spawn_error(program, errno);
  out_pipe.read = fds[0];
  out_pipe.write = fds[1];
  if (::pipe2(fds, O_CLOEXEC) != 0) return spawn_error(program, errno);
  err_pipe.read = fds[0];
  err_pipe.write = fds[1];

  SpawnSetup setup;
  if (int e = setup.configure(out_pipe.write, err_pipe.write, false)) return spawn_error(program, e);
  std::vector<char*> args = exec_args(argv);

  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, program.c_str(), &setup.actions, &setup.attr, args.data(), environ);
  if (rc != 0) return spawn_error(program, rc);
  out_pipe.close_write();
  err_pipe.close_write();

  CommandOutput result;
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
  if (argv.empty()) return io_error(EINVAL);
  // exec would cut such a text short without a word.
  for (const std::string& a : argv) {
    if (a.find('\0') != std::string::npos) return io_error(EINVAL);
  }

  SpawnSetup setup;
  if (int e = setup.configure(-1, -1, true)) return io_error(e);
  std::vector<char*> args = exec_args(argv);
  pid_t pid = -1;
  if (int rc = posix_spawnp(&pid, args[0], &setup.actions, &setup.attr, args.data(), environ)) return io_error(rc);

  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    // Without a pidfd nobody could await it: undo the start.
    const int err = errno;
    ::kill(-pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return io_error(err);
  }
  return DetachedChild{pid, pidfd};
}

}  // namespace zorvane::platform
