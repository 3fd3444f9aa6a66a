#include "zorvane/reconciler/controller/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <string_view>
#include <system_error>
#include <utility>

extern char** environ;

namespace zorvane::reconciler {
namespace asio = boost::asio;

namespace {

ZorvaneError os_error(int code) { return ZorvaneError::io(std::error_code(code, std::system_category())); }

// Owns one descriptor until it is released to someone else.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// A close-on-exec pipe whose two ends both lie above the standard
// descriptors, so that the dup2 of one end onto 1 or 2 in the child can never
// clobber the other end (possible when this process runs with 0-2 closed).
int make_pipe(Fd& read_end, Fd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
  read_end.reset(fds[0]);
  write_end.reset(fds[1]);
  for (Fd* end : {&read_end, &write_end}) {
    if (end->get() > 2) continue;
    const int moved = ::fcntl(end->get(), F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return errno;
    end->reset(moved);
  }
  return 0;
}

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// The inherited environment with the overlay set on top.
std::vector<std::string> child_environment(const StringMap& overlay) {
  std::vector<std::string> entries;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    if (overlay.find(entry.substr(0, entry.find('='))) == overlay.end()) entries.emplace_back(entry);
  }
  for (const auto& [key, value] : overlay) entries.push_back(key + "=" + value);
  return entries;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// posix_spawn's setup objects, destroyed on every path.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

int prepare(SpawnSetup& s, const SpawnSpec& spec, int stdout_fd, int stderr_fd) {
  if (int e = posix_spawn_file_actions_addopen(&s.actions, 0, "/dev/null", O_RDONLY, 0)) return e;
  if (int e = posix_spawn_file_actions_adddup2(&s.actions, stdout_fd, 1)) return e;
  if (int e = posix_spawn_file_actions_adddup2(&s.actions, stderr_fd, 2)) return e;
  // Listeners of this process are not close-on-exec everywhere; an inherited
  // one would make the child an owner of its port.
  if (int e = posix_spawn_file_actions_addclosefrom_np(&s.actions, 3)) return e;
  if (spec.working_directory) {
    if (int e = posix_spawn_file_actions_addchdir_np(&s.actions, spec.working_directory->c_str())) return e;
  }
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // glibc's sigfillset leaves out the C library's own signals (32 up to
  // SIGRTMIN), and posix_spawn then sets them to SIG_IGN in the child, which
  // survives exec. Set their bits by hand so every disposition is the default.
  constexpr int kBits = 8 * sizeof(all.__val[0]);
  for (int sig = 32; sig < SIGRTMIN; ++sig) all.__val[(sig - 1) / kBits] |= 1UL << ((sig - 1) % kBits);
  if (int e = posix_spawnattr_setsigmask(&s.attr, &none)) return e;
  if (int e = posix_spawnattr_setsigdefault(&s.attr, &all)) return e;
  if (int e = posix_spawnattr_setpgroup(&s.attr, 0)) return e;
  return posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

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

}  // namespace

Result<ChildProcess> spawn_child(const asio::any_io_executor& executor, const SpawnSpec& spec) {
  // Text with a NUL byte would be cut short silently by exec.
  bool bad = has_nul(spec.program.native());
  for (const std::string& a : spec.args) bad = bad || has_nul(a);
  for (const auto& [k, v] : spec.env) bad = bad || has_nul(k) || has_nul(v) || k.find('=') != std::string::npos;
  if (bad) return os_error(EINVAL);

  Fd out_read, out_write, err_read, err_write;
  if (int e = make_pipe(out_read, out_write)) return os_error(e);
  if (int e = make_pipe(err_read, err_write)) return os_error(e);

  SpawnSetup setup;
  if (int e = prepare(setup, spec, out_write.get(), err_write.get())) return os_error(e);

  // The child changes directory before exec, so a relative program path
  // would be looked up from the new directory: make it absolute first.
  std::string program = spec.program.native();
  if (spec.program.is_relative()) {
    std::error_code ec;
    const auto absolute = std::filesystem::absolute(spec.program, ec);
    if (!ec) program = absolute.native();
  }
  std::vector<std::string> argv_strings{spec.program.native()};
  argv_strings.insert(argv_strings.end(), spec.args.begin(), spec.args.end());
  std::vector<std::string> env_strings = child_environment(spec.env);
  std::vector<char*> argv = pointers(argv_strings);
  std::vector<char*> envp = pointers(env_strings);

  pid_t pid = 0;
  const int rc = posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), envp.data());
  if (rc != 0) return os_error(rc);
  out_write.reset(-1);
  err_write.reset(-1);

  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    // Without a pidfd the child could not be reaped cleanly later; undo it.
    const int e = errno;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return os_error(e);
  }
  return ChildProcess{pid, asio::posix::stream_descriptor(executor, out_read.release()),
                      asio::posix::stream_descriptor(executor, err_read.release()),
                      ChildWaiter(asio::posix::stream_descriptor(executor, pidfd), pid)};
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

}  // namespace zorvane::reconciler
