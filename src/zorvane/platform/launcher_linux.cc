#include "zorvane/platform/launcher.h"

#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

#include "zorvane/platform/open_file_limit.h"

extern char** environ;

namespace zorvane::platform {
namespace {

ZorvaneError os_error(int code) { return ZorvaneError::io(std::error_code(code, std::system_category())); }

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// The C library's list for a process without PATH (confstr(_CS_PATH)).
constexpr std::string_view kDefaultPath = "/bin:/usr/bin";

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

// The child's word on its exec report just before its execve: only after it
// does the report's end of file (its close by the exec) mean the program
// runs. Any errno is a small positive number, never this.
constexpr int kExecWord = 0x65786563;

// Where the child finds its descriptors after its birth: the ones of its own
// are moved above these first, so that no dup2 below can clobber another.
constexpr int kGateFd = 3;
constexpr int kExecReportFd = 4;
constexpr int kFirstFreeFd = 5;
constexpr int kMovedFdsFrom = 10;
constexpr int kSetupFailedExit = 127;

// Everything the child needs, prepared before its birth: after it only
// async-signal-safe calls are made, and nothing of the parent's memory is
// written (every child shares it until its exec).
struct ChildSetup {
  const char* program;
  char* const* argv;
  char* const* envp;
  const char* working_directory;  // null: the parent's
  int stdout_fd;                  // -1: /dev/null
  int stderr_fd;
  int gate_fd;  // -1: no gate
  int exec_report_fd;
  int birth_report_fd;  // a held child sends its pid here; -1 for a launch
  bool own_group;
  bool new_session;
  int max_fd;  // the highest descriptor that may be open, for close_range's fallback
  bool restore_open_files;  // set `open_files` (the limit this process inherited)
  rlimit open_files;
};

[[noreturn]] void child_fail(int report_fd, int error) {
  const ssize_t n = ::write(report_fd, &error, sizeof error);
  (void)n;
  ::_exit(kSetupFailedExit);
}

// Says "exec now" on the report; a child that cannot is one that cannot run
// the program either.
void say_exec(int report_fd) {
  const int word = kExecWord;
  if (::write(report_fd, &word, sizeof word) != static_cast<ssize_t>(sizeof word)) ::_exit(kSetupFailedExit);
}

void close_from(int first, int max_fd) {
  if (::syscall(SYS_close_range, static_cast<unsigned>(first), ~0U, 0) == 0) return;
  for (int fd = first; fd <= max_fd; ++fd) ::close(fd);
}

// Runs in the child, between its birth and the exec.
[[noreturn]] void run_child(const ChildSetup& s) {
  // Dispositions first (the parent blocked every signal, so none of its
  // handlers can run here before this), then the mask. Ignored signals would
  // survive the exec; handled ones would not, but are reset all the same so
  // a signal at the gate has its default effect.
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
  if (s.new_session) {
    ::setsid();
  } else if (s.own_group) {
    ::setpgid(0, 0);
  }
  // A held child's parent thread stays suspended until the exec, so the
  // child itself tells the caller who it is (getpid is a plain system call).
  if (s.birth_report_fd >= 0) {
    const pid_t self = ::getpid();
    (void)::send(s.birth_report_fd, &self, sizeof self, MSG_NOSIGNAL);
  }

  if (::dup2(s.exec_report_fd, kExecReportFd) < 0) ::_exit(kSetupFailedExit);
  const int report_fd = kExecReportFd;
  if (::fcntl(report_fd, F_SETFD, FD_CLOEXEC) != 0) child_fail(report_fd, errno);
  if (s.gate_fd >= 0 && (::dup2(s.gate_fd, kGateFd) < 0 || ::fcntl(kGateFd, F_SETFD, FD_CLOEXEC) != 0)) {
    child_fail(report_fd, errno);
  }
  // Opened without close-on-exec: should it land on 0 (this process running
  // with its standard input closed), the dup2 onto itself keeps it open.
  const int null_in = ::open("/dev/null", O_RDONLY);
  if (null_in < 0 || ::dup2(null_in, 0) < 0) child_fail(report_fd, errno);
  int null_out = -1;
  if (s.stdout_fd < 0 || s.stderr_fd < 0) {
    null_out = ::open("/dev/null", O_WRONLY);
    if (null_out < 0) child_fail(report_fd, errno);
  }
  if (::dup2(s.stdout_fd >= 0 ? s.stdout_fd : null_out, 1) < 0) child_fail(report_fd, errno);
  if (::dup2(s.stderr_fd >= 0 ? s.stderr_fd : null_out, 2) < 0) child_fail(report_fd, errno);
  // Every other descriptor of the parent goes, the write ends of other
  // children's gates among them: a child held at its gate must never keep
  // another one's gate open.
  if (s.gate_fd < 0) ::close(kGateFd);
  close_from(kFirstFreeFd, s.max_fd);
  if (s.restore_open_files && ::setrlimit(RLIMIT_NOFILE, &s.open_files) != 0) child_fail(report_fd, errno);
  if (s.working_directory != nullptr && ::chdir(s.working_directory) != 0) child_fail(report_fd, errno);

  if (s.gate_fd < 0) {
    say_exec(report_fd);
    ::execve(s.program, s.argv, s.envp);
    child_fail(report_fd, errno);
  }

  char go = 0;
  ssize_t n = 0;
  do {
    n = ::read(kGateFd, &go, 1);
  } while (n < 0 && errno == EINTR);
  if (n != 1) ::_exit(kGateClosedExit);  // the parent closed the gate or died

  timespec pause{0, 1000000};  // 1 ms, doubled up to 64 ms
  long waited_ns = 0;
  constexpr long kBusyLimitNs = std::chrono::nanoseconds(kExecBusyWait).count();
  say_exec(report_fd);
  for (;;) {
    ::execve(s.program, s.argv, s.envp);
    if (errno != ETXTBSY || waited_ns >= kBusyLimitNs) child_fail(report_fd, errno);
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

// A copy of an output descriptor above the places the child moves its own
// to (none for -1).
int copy_output(int fd, UniqueFd& copy) {
  if (fd < 0) return 0;
  copy.reset(::fcntl(fd, F_DUPFD_CLOEXEC, kMovedFdsFrom));
  return copy ? 0 : errno;
}

// Blocks every signal of the calling thread for its lifetime.
class AllSignalsBlocked {
 public:
  AllSignalsBlocked() {
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old_);
  }
  ~AllSignalsBlocked() { ::pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
  AllSignalsBlocked(const AllSignalsBlocked&) = delete;
  AllSignalsBlocked& operator=(const AllSignalsBlocked&) = delete;

 private:
  sigset_t old_;
};

// Makes the child, which runs its set-up and never comes back here: a vfork
// (it borrows this process's memory and this thread's stack until its exec,
// while this thread waits), so a child costs no copy of the page tables and
// the parent's later writes no copy-on-write faults. Kept apart so that
// nothing of the caller's frame lives across the vfork. Every signal stays
// blocked around the birth.
__attribute__((noinline)) pid_t give_birth(const ChildSetup* setup, int& error) {
  const AllSignalsBlocked blocked;
  const pid_t pid = ::vfork();
  if (pid == 0) run_child(*setup);
  error = errno;
  return pid;
}

// One launch prepared: the texts the child reads and its descriptors, all
// held by the parent until the child has exec'd.
class Prepared {
 public:
  // 0, or the errno for which the LaunchSpec is refused.
  int prepare(const LaunchSpec& spec, bool gated) {
    if (spec.argv.empty()) return EINVAL;
    bool bad = false;
    for (const std::string& a : spec.argv) bad = bad || has_nul(a);
    for (const auto& [k, v] : spec.env) bad = bad || has_nul(k) || has_nul(v) || k.find('=') != std::string::npos;
    if (spec.working_directory) bad = bad || has_nul(spec.working_directory->native());
    if (bad) return EINVAL;

    if (spec.search_path) {
      const char* path_list = std::getenv("PATH");
      Result<std::string> found = find_program(
          spec.argv.front(), path_list ? std::optional<std::string_view>(path_list) : std::nullopt);
      if (!found) return found.error().io_error().value();
      program_ = std::move(found).value();
    } else {
      program_ = spec.argv.front();
    }
    // The child changes directory before exec, so a relative program path
    // would be looked up from the new directory: make it absolute first.
    if (spec.working_directory && !program_.empty() && program_.front() != '/') {
      std::error_code ec;
      const auto absolute = std::filesystem::absolute(program_, ec);
      if (!ec) program_ = absolute.native();
    }

    if (int e = copy_output(spec.stdout_fd, out_)) return e;
    if (int e = copy_output(spec.stderr_fd, err_)) return e;
    if (gated) {
      // The gate is a socket pair, so that the release's send to a child
      // that died meanwhile fails with EPIPE instead of raising SIGPIPE here.
      int gate_fds[2];
      if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, gate_fds) != 0) return errno;
      gate_read_.reset(gate_fds[0]);
      gate_write_.reset(gate_fds[1]);
      if (int e = move_high(gate_read_)) return e;
      // The birth report too: a send never raises SIGPIPE.
      int birth_fds[2];
      if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, birth_fds) != 0) return errno;
      birth_read_.reset(birth_fds[0]);
      birth_write_.reset(birth_fds[1]);
      if (int e = move_high(birth_write_)) return e;
    }
    int report_fds[2];
    if (::pipe2(report_fds, O_CLOEXEC) != 0) return errno;
    report_read_.reset(report_fds[0]);
    report_write_.reset(report_fds[1]);
    if (int e = move_high(report_write_)) return e;

    argv_strings_ = spec.argv;
    argv_ = pointers(argv_strings_);
    // A copy in every case, the overlay empty or not: `environ` itself may be
    // replaced or freed by a setenv on any thread before a held child execs.
    env_strings_ = child_environment(spec.env);
    envp_ = pointers(env_strings_);
    if (spec.working_directory) working_directory_ = spec.working_directory->native();

    const long open_max = ::sysconf(_SC_OPEN_MAX);
    const std::optional<rlimit> open_files = child_open_file_limit();
    setup_ = ChildSetup{program_.c_str(),
                        argv_.data(),
                        envp_.data(),
                        spec.working_directory ? working_directory_.c_str() : nullptr,
                        out_.get(),
                        err_.get(),
                        gate_read_.get(),
                        report_write_.get(),
                        birth_write_.get(),
                        spec.own_group,
                        spec.new_session,
                        open_max > 0 && open_max < (1 << 20) ? static_cast<int>(open_max) : (1 << 20),
                        open_files.has_value(),
                        open_files.value_or(rlimit{})};
    return 0;
  }

  const ChildSetup& setup() const { return setup_; }

  // After the birth: the child holds its own copies now (its descriptor
  // table is a copy made at its birth). The birth report's write end stays
  // for the birth thread.
  void close_child_ends() {
    out_.reset();
    err_.reset();
    gate_read_.reset();
    report_write_.reset();
  }

  UniqueFd& gate_write() { return gate_write_; }
  UniqueFd& report_read() { return report_read_; }
  int birth_read() const { return birth_read_.get(); }
  int birth_write() const { return birth_write_.get(); }

 private:
  std::string program_;
  std::vector<std::string> argv_strings_;
  std::vector<char*> argv_;
  std::vector<std::string> env_strings_;
  std::vector<char*> envp_;
  std::string working_directory_;
  UniqueFd out_, err_, gate_read_, gate_write_, report_read_, report_write_, birth_read_, birth_write_;
  ChildSetup setup_{};
};

}  // namespace

Result<std::string> find_program(std::string_view name, std::optional<std::string_view> path_list) {
  if (name.empty()) return os_error(ENOENT);
  if (name.find('/') != std::string_view::npos) return std::string(name);
  if (name.size() > NAME_MAX) return os_error(ENAMETOOLONG);
  const std::string_view list = path_list.value_or(kDefaultPath);
  bool denied = false;
  for (size_t start = 0;;) {
    const size_t end = std::min(list.find(':', start), list.size());
    const std::string_view dir = list.substr(start, end - start);
    // An empty entry is the current directory.
    std::string candidate = dir.empty() ? std::string(name) : std::string(dir) + "/" + std::string(name);
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0) {
      if (S_ISREG(st.st_mode) && ::faccessat(AT_FDCWD, candidate.c_str(), X_OK, AT_EACCESS) == 0) return candidate;
      denied = true;  // exec would answer EACCES: a directory, a device, no x bit, noexec
    } else {
      switch (errno) {
        case EACCES: denied = true; break;
        // Missing here, or an odd file system's way of saying so: next entry.
        case ENOENT: case ENOTDIR: case ESTALE: case ENODEV: case ETIMEDOUT: break;
        default: return os_error(errno);
      }
    }
    if (end == list.size()) break;
    start = end + 1;
  }
  return os_error(denied ? EACCES : ENOENT);
}

namespace {

// A held child's birth: a thread of its own makes it with vfork and stays
// suspended while the child waits at its gate, until its exec or exit (the
// child runs on this thread's stack and uses its thread-local state, which
// nothing else touches meanwhile). Then the thread sends the pid, or the
// birth's failure as -errno; a child that lived to enter its group has
// sent its pid already, and the caller reads the first word. The launch's
// texts live until both are done with them.
struct Birth {
  std::shared_ptr<Prepared> prepared;
};

// The birth thread's stack: the child's set-up and exec run on it.
constexpr std::size_t kBirthStack = 256 * 1024;

void* give_held_birth(void* arg) {
  const std::unique_ptr<Birth> birth(static_cast<Birth*>(arg));
  // Named here: a thread whose child failed at once may be gone before
  // its creator could name it.
  ::pthread_setname_np(::pthread_self(), "zorvane-spawn");
  int error = 0;
  const pid_t pid = give_birth(&birth->prepared->setup(), error);
  const int word = pid > 0 ? pid : -(error != 0 ? error : EAGAIN);
  (void)::send(birth->prepared->birth_write(), &word, sizeof word, MSG_NOSIGNAL);
  return nullptr;
}

// Starts the birth thread (detached, every signal blocked); 0 or the errno.
int start_birth_thread(std::shared_ptr<Prepared> prepared) {
  auto birth = std::make_unique<Birth>(Birth{std::move(prepared)});
  pthread_attr_t attr;
  if (int e = ::pthread_attr_init(&attr)) return e;
  ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  ::pthread_attr_setstacksize(&attr, kBirthStack);
  pthread_t thread;
  int e = 0;
  {
    // The thread starts with this mask: no handler of ours ever runs on it.
    const AllSignalsBlocked blocked;
    e = ::pthread_create(&thread, &attr, give_held_birth, birth.get());
  }
  ::pthread_attr_destroy(&attr);
  if (e == 0) (void)birth.release();  // the thread owns it now
  return e;
}

// The first word of the birth report: the pid, or -errno.
int read_birth_report(int fd) {
  int word = 0;
  ssize_t got = 0;
  do {
    got = ::recv(fd, &word, sizeof word, MSG_WAITALL);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return -errno;
  return got == static_cast<ssize_t>(sizeof word) ? word : -EIO;
}

}  // namespace

void ExecReport::take(const char* data, size_t size) {
  while (size > 0 && !done()) {
    const size_t n = std::min(size, sizeof(int) - pending_);
    std::memcpy(reinterpret_cast<char*>(&word_) + pending_, data, n);
    pending_ += n;
    data += n;
    size -= n;
    if (pending_ < sizeof(int)) break;
    pending_ = 0;
    if (word_ == kExecWord) {
      said_exec_ = true;
    } else {
      outcome_ = word_ > 0 ? word_ : EIO;
    }
  }
}

void ExecReport::closed() {
  if (done()) return;
  if (pending_ != 0) {
    outcome_ = EIO;  // a word cut short
  } else {
    outcome_ = said_exec_ ? 0 : kEndedBeforeExec;
  }
}

int read_exec_report(int exec_report) {
  ExecReport report;
  char buf[16];
  while (!report.done()) {
    const ssize_t got = ::read(exec_report, buf, sizeof buf);
    if (got > 0) {
      report.take(buf, static_cast<size_t>(got));
    } else if (got == 0) {
      report.closed();
    } else if (errno != EINTR) {
      return EIO;
    }
  }
  return report.outcome();
}

std::string describe_wait_status(int status) {
  if (WIFEXITED(status)) return "exited with code " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const char* name = ::sigabbrev_np(WTERMSIG(status));
    return name != nullptr ? std::string("killed by signal SIG") + name
                           : "killed by signal " + std::to_string(WTERMSIG(status));
  }
  return "ended";
}

ZorvaneError ended_before_exec_error(const std::string& how) {
  return ZorvaneError::process("the child ended before running the program (" + how + ")");
}

Result<pid_t> launch(const LaunchSpec& spec) {
  Prepared prepared;
  if (int e = prepared.prepare(spec, /*gated=*/false)) return os_error(e);
  int birth_error = 0;
  const pid_t pid = give_birth(&prepared.setup(), birth_error);
  if (pid < 0) return os_error(birth_error);
  prepared.close_child_ends();
  if (const int e = read_exec_report(prepared.report_read().get())) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (e == kEndedBeforeExec) return ended_before_exec_error(describe_wait_status(status));
    return os_error(e);
  }
  return pid;
}

Result<HeldChild> launch_held(const LaunchSpec& spec) {
  auto prepared = std::make_shared<Prepared>();
  if (int e = prepared->prepare(spec, /*gated=*/true)) return os_error(e);
  if (int e = start_birth_thread(prepared)) return os_error(e);
  const int word = read_birth_report(prepared->birth_read());
  if (word < 0) return os_error(-word);
  const pid_t pid = word;
  // The group exists before anyone can signal it, whichever side runs first.
  if (spec.own_group && !spec.new_session) ::setpgid(pid, pid);
  prepared->close_child_ends();
  return HeldChild{pid, std::move(prepared->gate_write()), std::move(prepared->report_read())};
}

}  // namespace zorvane::platform
