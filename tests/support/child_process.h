// A child process owned by a test: killed with SIGKILL (its whole group when
// it leads one) and reaped when the object dies, so no test leaves one behind;
// a spawned one also carries the mark of the program's reaper (reaper.h),
// which ends it when the program aborts before the object dies.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace zorvane::testing {

class ChildProcess {
 public:
  // Runs argv (found through PATH) with standard input and output on
  // /dev/null; in a process group of its own when `own_group`. Throws when it
  // cannot be started.
  static ChildProcess spawn(const std::vector<std::string>& argv, bool own_group = true);
  // Forks; the child runs `body` and _exits with its result. The body runs in
  // a copy of a possibly multi-threaded process: only async-signal-safe calls.
  static ChildProcess fork(const std::function<int()>& body, bool own_group = false);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&&) = delete;
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  // Blocks until the child has exited, leaving it unreaped (a zombie).
  void wait_exited() const;
  // Reaps the child; its wait status.
  int reap();

 private:
  ChildProcess(pid_t pid, bool own_group) : pid_(pid), own_group_(own_group) {}
  pid_t pid_;
  bool own_group_;
  bool reaped_ = false;
};

}  // namespace zorvane::testing
