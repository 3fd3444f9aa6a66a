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
  // Output descriptors at 0-2 could be clobbered by the dup2s before them.
  if (bad || spec.stdout_fd <= 2 || spec.stderr_fd <= 2) return os_error(EINVAL);

  SpawnSetup setup;
  if (int e = prepare(setup, spec, spec.stdout_fd, spec.stderr_fd)) return os_error(e);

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

  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    // Without a pidfd the child could not be reaped cleanly later; undo it.
    const int e = errno;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return os_error(e);
  }
  return ChildProcess{pid, ChildWaiter(asio::posix::stream_descriptor(executor, pidfd), pid)};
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
