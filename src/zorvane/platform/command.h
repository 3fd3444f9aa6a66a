// Running a program as a child: collecting what it prints, as
// System::run_command does on every POSIX host, or starting it detached from
// every stream of ours for a caller that awaits it itself. Both start it
// through the launcher (launcher.h: launch, with the PATH search).
#pragma once

#include <string>
#include <vector>

#include "zorvane/platform/system.h"
#include "zorvane/platform/unique_fd.h"

namespace zorvane::platform {

// The program found through PATH, without a shell (see System::run_command
// for the child's set-up). Errors: Process "Failed to run <argv[0]>: <the
// system's text>" when it cannot be started (missing, not executable, a text
// holding a NUL byte), "Failed to run a command: no program given" for an
// empty argv.
// Both output pipes are drained together, so a child that fills one while we
// wait on the other cannot hang; the child is reaped by its own pid only.
Result<CommandOutput> run_command_posix(const std::vector<std::string>& argv);

// A child started by spawn_detached: its pid, which is also the id of its
// process group, and a pidfd (close-on-exec) naming exactly this child.
struct DetachedChild {
  int pid = -1;
  UniqueFd pidfd;
};

// The launch of argv[0] (a name without a slash is looked up in this
// process's PATH, a relative path is taken from the current directory) with
// the further elements as its arguments, this process's environment and
// current directory; standard input, output and error on /dev/null; a process
// group of its own; no descriptor above 2; empty signal mask and default
// dispositions (SIGPIPE included). Nothing waits for it: the caller reaps it
// (waitid on the pidfd, which keeps its pid and group id from being reused
// until then) and owns the pidfd. A text holding a NUL byte is refused as
// EINVAL before anything starts. Errors: Io with the system's error (a
// missing or non-executable program is reported here).
Result<DetachedChild> spawn_detached(const std::vector<std::string>& argv);

}  // namespace zorvane::platform
