// Child processes on Linux without any process-wide machinery: a child in a
// process group of its own with a clean descriptor table, signal mask and
// dispositions (the launcher's set-up, launcher.h), and a pidfd to await
// exactly this child (no waitpid(-1), no SIGCHLD handler, so other children's
// statuses are never stolen).
//
// A child is spawned held at a gate: it exists (its pid and group are known
// and can be recorded) but runs none of the program's code until the parent
// releases it. When the parent dies first, the gate closes with it and the
// child exits without ever running the program, so whoever records the pid
// before the release never loses a process that runs the program.
//
// The exec retries for a while when the kernel answers ETXTBSY: another
// child made by this one (a concurrent spawn, a command) can hold a copy
// of the descriptor that wrote the executable for the moment until it execs
// or closes its descriptors; the copy goes away by itself.
#pragma once

#include <sys/types.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "zorvane/platform/launcher.h"
#include "zorvane/platform/unique_fd.h"
#include "zorvane/result.h"

namespace zorvane::platform {

struct SpawnSpec {
  // The program's path (no PATH search).
  std::filesystem::path program;
  // The arguments after argv[0] (which is the program as given).
  std::vector<std::string> args;
  // Set on top of the inherited environment (added or replacing).
  std::map<std::string, std::string, std::less<>> env;
  // The child's current directory; the parent's when absent.
  std::optional<std::filesystem::path> working_directory;
  // What the child gets as its standard output and error (descriptors of
  // this process, above 2; they stay open here).
  int stdout_fd = -1;
  int stderr_fd = -1;
};

// How a child ended, from waitid.
struct ExitStatus {
  bool exited = false;  // ended by _exit/exit; `code` holds the status
  int code = 0;
  int signal = 0;       // the signal that ended it, when !exited
};

// The pidfd of one child. Awaiting its exit also reaps it.
class ChildWaiter {
 public:
  ChildWaiter(boost::asio::posix::stream_descriptor pidfd, pid_t pid) : pidfd_(std::move(pidfd)), pid_(pid) {}
  pid_t pid() const { return pid_; }
  // Where its waits complete.
  boost::asio::any_io_executor executor() { return pidfd_.get_executor(); }
  // Completes once the child has exited and has been reaped.
  boost::asio::awaitable<Result<ExitStatus>> wait();

 private:
  boost::asio::posix::stream_descriptor pidfd_;
  pid_t pid_;
};

// A running child: its pid (also its process-group id) and its waiter.
struct ChildProcess {
  pid_t pid;
  ChildWaiter waiter;
};

// A child waiting at its gate. Move-only. Dropped without release, the child
// is killed and reaped: it never ran the program.
class GatedChild {
 public:
  GatedChild(pid_t pid, UniqueFd gate, UniqueFd exec_status, ChildProcess child);
  GatedChild(GatedChild&& other) noexcept;
  GatedChild& operator=(GatedChild&&) = delete;
  GatedChild(const GatedChild&) = delete;
  ~GatedChild();

  pid_t pid() const { return pid_; }
  // Opens the gate and waits until the child has exec'd the program or
  // failed to: the waiting coroutine is suspended on the child's exec report
  // (on the executor it was spawned with), no thread waits, so a child that
  // retries its exec for seconds (ETXTBSY) holds up nothing else. Fails with
  // an Io error carrying the OS error of the child's set-up or exec (a
  // working directory that cannot be entered, a missing or non-executable
  // program), or with the Process error of launcher.h for a child that died
  // at its gate; the child has then exited and been reaped.
  boost::asio::awaitable<Result<ChildProcess>> release() &&;
  // The same, the calling thread blocked until the report: for callers
  // outside the runtime (tools, benches, tests).
  Result<ChildProcess> release_blocking() &&;

 private:
  // Sends the gate its byte and closes it; the report's descriptor is the
  // caller's from then on.
  UniqueFd open_gate();
  // The child after its report said `outcome` (launcher.h, ExecReport).
  Result<ChildProcess> finish(int outcome);
  void abandon();

  pid_t pid_ = -1;
  UniqueFd gate_;         // write end; a byte opens it, its close shuts it
  UniqueFd exec_status_;  // read end: closed by the exec, or the exec's errno
  std::optional<ChildProcess> child_;
};

// Forks the child at its gate: own process group (pgid = pid), standard input
// from /dev/null, standard output and error the descriptors the request names, every
// other descriptor above 2 closed, empty signal mask, every disposition back
// to default (SIGPIPE included), the working directory entered. Fails with an
// Io error carrying the OS error when the child cannot be made (pipes, its
// birth thread, vfork, pidfd; output descriptors not above 2: EINVAL).
Result<GatedChild> spawn_gated(const boost::asio::any_io_executor& executor, const SpawnSpec& spec);

// spawn_gated and release_blocking at once.
Result<ChildProcess> spawn_child(const boost::asio::any_io_executor& executor, const SpawnSpec& spec);

}  // namespace zorvane::platform
