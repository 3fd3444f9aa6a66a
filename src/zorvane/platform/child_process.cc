#include "zorvane/platform/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <string_view>
#include <system_error>
#include <utility>

#include "zorvane/platform/unique_fd.h"

extern char** environ;

namespace zorvane::platform {
namespace asio = boost::asio;

namespace {

ZorvaneError os_error(int code) { return ZorvaneError::io(std::error_code(code, std::system_category())); }

// A close-on-exec pipe whose two ends both lie above the standard
// descriptors, so that the dup2 of one end onto 1 or 2 in the child can never
// clobber the other end (possible when this process runs with 0-2 closed).
int make_pipe(UniqueFd& read_end, UniqueFd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
  read_end.reset(fds[0]);
  write_end.reset(fds[1]);
  for (UniqueFd* end : {&read_end, &write_end}) {
    if (end->get() > 2) continue;
    const int moved = ::fcntl(end->get(), F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return errno;
    end->reset(moved);
  }
  return 0;
}

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// The inherited environment with the overlay set on top.
std::vector<std::string> child_environment(const std::map<std::string, std::string, std::less<>>& overlay) {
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

// Where the child finds its descriptors after the fork: the four of its own
// are moved above these first, so that no dup2 below can clobber another.
constexpr int kGateFd = 3;
constexpr int kExecStatusFd = 4;
constexpr int kFirstFreeFd = 5;
constexpr int kMovedFdsFrom = 10;
// The child's exit status when its gate closed without a release.
constexpr int kGateClosedExit = 125;
constexpr int kSetupFailedExit = 127;

// Everything the child needs, prepared before the fork: after it only
// async-signal-safe calls are made.
struct ChildSetup {
  const char* program;
  char* const* argv;
  char* const* envp;
  const char* working_directory;  // null: the parent's
  int stdout_fd;
  int stderr_fd;
  int gate_fd;
  int exec_status_fd;
  int max_fd;  // the highest descriptor that may be open, for close_range's fallback
};

[[noreturn]] void child_fail(int status_fd, int error) {
  const ssize_t n = ::write(status_fd, &error, sizeof error);
  (void)n;
  ::_exit(kSetupFailedExit);
}

void close_from(int first, int max_fd) {
  if (::syscall(SYS_close_range, static_cast<unsigned>(first), ~0U, 0) == 0) return;
  for (int fd = first; fd <= max_fd; ++fd) ::close(fd);
}

// Runs in the child, between fork and exec.
[[noreturn]] void run_child(const ChildSetup& s) {
  // Dispositions first (a handler of the parent must never run here), then
  // the mask. Ignored signals would survive the exec; handled ones would not,
  // but are reset all the same so a signal at the gate has its default effect.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  // The C library refuses its own reserved signals; the kernel call beneath
  // it resets those too, so that none stays ignored across the exec.
  struct {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    unsigned long mask;
  } kernel_dfl{SIG_DFL, 0, nullptr, 0};
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    if (::sigaction(sig, &dfl, nullptr) != 0) {
      ::syscall(SYS_rt_sigaction, sig, &kernel_dfl, nullptr, sizeof(unsigned long));
    }
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::setpgid(0, 0);

  if (::dup2(s.exec_status_fd, kExecStatusFd) < 0) ::_exit(kSetupFailedExit);
  const int status_fd = kExecStatusFd;
  if (::fcntl(status_fd, F_SETFD, FD_CLOEXEC) != 0) child_fail(status_fd, errno);
  if (::dup2(s.gate_fd, kGateFd) < 0 || ::fcntl(kGateFd, F_SETFD, FD_CLOEXEC) != 0) child_fail(status_fd, errno);
  const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null_fd < 0) child_fail(status_fd, errno);
  if (::dup2(null_fd, 0) < 0 || ::dup2(s.stdout_fd, 1) < 0 || ::dup2(s.stderr_fd, 2) < 0) child_fail(status_fd, errno);
  // Every other descriptor of the parent goes, the write ends of other
  // children's gates among them: a child held at its gate must never keep
  // another one's gate open.
  close_from(kFirstFreeFd, s.max_fd);
  if (s.working_directory != nullptr && ::chdir(s.working_directory) != 0) child_fail(status_fd, errno);

  char go = 0;
  ssize_t n = 0;
  do {
    n = ::read(kGateFd, &go, 1);
  } while (n < 0 && errno == EINTR);
  if (n != 1) ::_exit(kGateClosedExit);  // the parent closed the gate or died

  timespec pause{0, 1000000};  // 1 ms, doubled up to 64 ms
  long waited_ns = 0;
  constexpr long kBusyLimitNs = std::chrono::nanoseconds(kExecBusyWait).count();
  for (;;) {
    ::execve(s.program, s.argv, s.envp);
    if (errno != ETXTBSY || waited_ns >= kBusyLimitNs) child_fail(status_fd, errno);
    ::nanosleep(&pause, nullptr);
    waited_ns += pause.tv_nsec;
    if (pause.tv_nsec < 64000000) pause.tv_nsec *= 2;
  }
}

// Moves a descriptor to kMovedFdsFrom or above, close-on-exec.
int move_high(UniqueFd& fd) {
  const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, kMovedFdsFrom);
  if (moved < 0) return errno;
  fd.reset(moved);
  return 0;
}

void kill_and_reap(pid_t pid) {
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

GatedChild::GatedChild(pid_t pid, int gate, int exec_status, ChildProcess child)
    : pid_(pid), gate_(gate), exec_status_(exec_status), child_(std::move(child)) {}

GatedChild::GatedChild(GatedChild&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      gate_(std::exchange(other.gate_, -1)),
      exec_status_(std::exchange(other.exec_status_, -1)),
      child_(std::move(other.child_)) {
  other.child_.reset();
}

GatedChild::~GatedChild() { abandon(); }

void GatedChild::abandon() {
  if (pid_ <= 0) return;
  // The child runs nothing but the gate's read: nobody else may reap it, so
  // the pid still names it.
  if (gate_ >= 0) ::close(std::exchange(gate_, -1));
  if (exec_status_ >= 0) ::close(std::exchange(exec_status_, -1));
  kill_and_reap(std::exchange(pid_, -1));
  child_.reset();
}

Result<ChildProcess> GatedChild::release() && {
  const char go = 1;
  ssize_t sent = 0;
  do {
    sent = ::send(gate_, &go, 1, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  ::close(std::exchange(gate_, -1));
  // The exec closes the child's end (close-on-exec): end of file is success;
  // otherwise the child sends the errno of what failed and exits.
  int error = 0;
  ssize_t got = 0;
  do {
    got = ::read(exec_status_, &error, sizeof error);
  } while (got < 0 && errno == EINTR);
  ::close(std::exchange(exec_status_, -1));
  if (got == 0) {
    pid_ = -1;
    ChildProcess child = std::move(*child_);
    child_.reset();
    return child;
  }
  const int code = got == static_cast<ssize_t>(sizeof error) ? error : EIO;
  child_.reset();
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  return os_error(code);
}

Result<GatedChild> spawn_gated(const asio::any_io_executor& executor, const SpawnSpec& spec) {
  // Text with a NUL byte would be cut short silently by exec.
  bool bad = has_nul(spec.program.native());
  for (const std::string& a : spec.args) bad = bad || has_nul(a);
  for (const auto& [k, v] : spec.env) bad = bad || has_nul(k) || has_nul(v) || k.find('=') != std::string::npos;
  if (spec.working_directory) bad = bad || has_nul(spec.working_directory->native());
  // Output descriptors at 0-2 could be clobbered by the dup2s before them.
  if (bad || spec.stdout_fd <= 2 || spec.stderr_fd <= 2) return os_error(EINVAL);

  // The child's own descriptors, copied above the places it moves them to.
  UniqueFd out_write(::fcntl(spec.stdout_fd, F_DUPFD_CLOEXEC, kMovedFdsFrom));
  if (out_write.get() < 0) return os_error(errno);
  UniqueFd err_write(::fcntl(spec.stderr_fd, F_DUPFD_CLOEXEC, kMovedFdsFrom));
  if (err_write.get() < 0) return os_error(errno);
  UniqueFd gate_read, gate_write, status_read, status_write;
  // The gate is a socket pair, so that the release's send to a child that
  // died meanwhile fails with EPIPE instead of raising SIGPIPE here.
  int gate_fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, gate_fds) != 0) return os_error(errno);
  gate_read.reset(gate_fds[0]);
  gate_write.reset(gate_fds[1]);
  if (int e = make_pipe(status_read, status_write)) return os_error(e);
  for (UniqueFd* fd : {&gate_read, &status_write}) {
    if (int e = move_high(*fd)) return os_error(e);
  }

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
  const std::string working_directory = spec.working_directory ? spec.working_directory->native() : std::string();

  const long open_max = ::sysconf(_SC_OPEN_MAX);
  const ChildSetup setup{program.c_str(),
                         argv.data(),
                         envp.data(),
                         spec.working_directory ? working_directory.c_str() : nullptr,
                         out_write.get(),
                         err_write.get(),
                         gate_read.get(),
                         status_write.get(),
                         open_max > 0 && open_max < (1 << 20) ? static_cast<int>(open_max) : (1 << 20)};

  const pid_t pid = ::fork();
  if (pid < 0) return os_error(errno);
  if (pid == 0) run_child(setup);

  // The group exists before anyone can signal it, whichever side runs first.
  ::setpgid(pid, pid);
  out_write.reset(-1);
  err_write.reset(-1);
  gate_read.reset(-1);
  status_write.reset(-1);

  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    // Without a pidfd the child could not be reaped cleanly later; undo it.
    const int e = errno;
    kill_and_reap(pid);
    return os_error(e);
  }
  ChildProcess child{pid, ChildWaiter(asio::posix::stream_descriptor(executor, pidfd), pid)};
  return GatedChild(pid, gate_write.release(), status_read.release(), std::move(child));
}

Result<ChildProcess> spawn_child(const asio::any_io_executor& executor, const SpawnSpec& spec) {
  ZORVANE_TRY_ASSIGN(GatedChild gated, spawn_gated(executor, spec));
  return std::move(gated).release();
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
