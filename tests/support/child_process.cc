/*
 * Starts children with posix_spawnp or a plain fork and ties each one to an object whose
 * destructor kills and reaps it. Both factories build the object only once a pid exists, and
 * reaped_ then tells whether the destructor still has work. A caller may use wait_exited() first
 * and reap() later; reap() collects the status and ends the object's claim on the pid.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "support/reaper.h"

extern char** environ;

namespace zorvane::testing {

ChildProcess ChildProcess::spawn(const std::vector<std::string>& argv, bool own_group) {
  arm_reaper();  // the child ends with this program, even when it aborts
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_init(&actions);
  if (own_group) {
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  }
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  // An inherited pipe end would stay open in the child and keep its reader from seeing end of
  // file.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawnp returns the error number itself, so errno is not consulted.
  if (rc != 0) throw std::runtime_error(std::string("spawn failed: ") + std::strerror(rc));
  return ChildProcess(pid, own_group);
}

ChildProcess ChildProcess::fork(const std::function<int()>& body, bool own_group) {
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error(std::string("fork failed: ") + std::strerror(errno));
  if (pid == 0) {
    if (own_group) ::setpgid(0, 0);
    ::_exit(body());
  }
  if (own_group) ::setpgid(pid, pid);  // either side may get there first
  return ChildProcess(pid, own_group);
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(other.pid_), own_group_(other.own_group_), reaped_(other.reaped_) {
  // Without this the moved-from object would kill and reap the child that now belongs to the new
  // one.
  other.reaped_ = true;
}

ChildProcess::~ChildProcess() {
  // Negating a pid of 1 would give -1, which kill() takes as every process it may signal.
  if (reaped_ || pid_ <= 1) return;
  ::kill(own_group_ ? -pid_ : pid_, SIGKILL);
  reap();
}

void ChildProcess::wait_exited() const {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
}

int ChildProcess::reap() {
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  return status;
}

}  // namespace zorvane::testing
