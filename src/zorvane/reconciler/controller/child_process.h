// Child processes on Linux without any process-wide machinery: posix_spawn
// into a process group of its own with a clean descriptor table, signal mask
// and dispositions, and a pidfd to await exactly this child (no waitpid(-1),
// no SIGCHLD handler, so other children's statuses are never stolen).
#pragma once

#include <sys/types.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "zorvane/manifest/service.h"
#include "zorvane/result.h"

namespace zorvane::reconciler {

struct SpawnSpec {
  // The program's path (no PATH search).
  std::filesystem::path program;
  // The arguments after argv[0] (which is the program as given).
  std::vector<std::string> args;
  // Set on top of the inherited environment (added or replacing).
  StringMap env;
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

// Spawns the child: own process group (pgid = pid), standard input from
// /dev/null, standard output and error the spec's descriptors, every other
// descriptor above 2 closed, empty signal mask, every disposition back to
// default (SIGPIPE included). Fails with an Io error carrying the OS error (a missing or
// non-executable program is reported here, not by the child).
Result<ChildProcess> spawn_child(const boost::asio::any_io_executor& executor, const SpawnSpec& spec);

}  // namespace zorvane::reconciler
