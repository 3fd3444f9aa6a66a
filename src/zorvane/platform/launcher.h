// The one launcher of child processes on Linux: commands (System::run_command),
// the command probe's detached children (command.h), the services' gated
// children (child_process.h) and the desktop's URL opener are all made here,
// with one set-up of the child.
//
//   LaunchSpec spec;
//   spec.argv = {"systemctl", "--user", "daemon-reload"};
//   spec.search_path = true;
//   Result<pid_t> pid = launch(spec);        // returns once the program runs
//   if (!pid) return pid.error();            // its exec failed: nothing runs
//
// What every child gets, between its birth and the exec:
// - every signal disposition back to default (SIGPIPE and the C library's
//   own reserved signals included), then an empty signal mask; the parent
//   blocks every signal around the birth, so no handler of the parent ever
//   runs in the child;
// - a process group of its own (pgid = pid) when `own_group`, or a session
//   of its own (and so a group too) when `new_session`;
// - standard input from /dev/null, standard output and error onto the given
//   descriptors or /dev/null, and no other descriptor of this process;
// - the working directory entered, when one is given;
// - the soft limit of open files this process inherited, when it raised its
//   own (open_file_limit.h), so a child never sees the raise;
// - the environment of this process as it stands when the launch is made
//   (copied then, never read again), with `env` set on top.
//
// The program is found in the parent before the child is made: a name
// without a slash in this process's PATH when `search_path` (as execvp does,
// the C library's default list when PATH is unset, an empty entry meaning
// the current directory), otherwise the path as given. A relative path is
// taken from this process's current directory even when the child enters
// another one.
//
// The child reports back through a close-on-exec pipe: a word of its own
// just before its execve, then nothing (the exec closed the pipe: the
// program runs) or the errno of the exec that failed; a failed set-up sends
// its errno instead. An end of file without that word is a child that died
// before its exec (a signal at its gate, the OOM killer, a first dup2 that
// failed): a failure, never a start. Text with a NUL byte (which exec would
// cut short without a word) and an environment name holding '=' are refused
// with EINVAL before anything starts.
//
// Both ways make the child with vfork: it shares this process's memory until
// its exec, so a child costs no copy of the agent's page tables, and the
// agent's own writes meanwhile cost no copy-on-write faults (a forked child
// held at its gate made every page the agent then touched a fault and a TLB
// flush on every core it ran on: most of a start's CPU).
// - launch: the calling thread is the one suspended; the caller resumes
//   once the exec has happened or failed.
// - launch_held: a short-lived thread of its own ("zorvane-spawn") is the
//   one suspended; the child sends its pid from its new group, sets up and
//   waits at a gate (the read end of a socket pair), running the program
//   only when a byte arrives; a gate closed without one (by the parent, or
//   by the parent's death) makes it exit with 125 before the exec. The
//   caller resumes as soon as the pid is known. Its exec is tried again for
//   kExecBusyWait while the kernel answers ETXTBSY, which a copy of the
//   descriptor that wrote the executable, held for a moment by another child
//   of this process between its birth and its exec, causes.
//
// Errors: Io carrying the OS error (std::system_category); Process "the
// child ended before running the program ({how})" for a child that died
// before its exec, how being "killed by signal SIGKILL" or "exited with code
// N". Nothing here logs; the callers word the errors their users see.
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zorvane/platform/unique_fd.h"
#include "zorvane/result.h"

namespace zorvane::platform {

struct LaunchSpec {
  // What to run: argv[0] names it (a path, or a name for the PATH search);
  // the child gets the whole vector as its arguments. Must not be empty.
  std::vector<std::string> argv{};
  // Finds a name without a slash in PATH; otherwise argv[0] is the path.
  bool search_path = false;
  // Set on top of the inherited environment (added or replacing).
  std::map<std::string, std::string, std::less<>> env{};
  // The child's current directory; the parent's when absent.
  std::optional<std::filesystem::path> working_directory{};
  // The child's standard output and error: descriptors of this process
  // (which stay open here), or -1 for /dev/null.
  int stdout_fd = -1;
  int stderr_fd = -1;
  bool own_group = false;
  // A session of its own (setsid), for a child that may outlive us.
  bool new_session = false;
};

// How long an exec of a held child answered ETXTBSY is tried again before
// that is the error.
inline constexpr std::chrono::seconds kExecBusyWait{5};

// The exit status of a held child whose gate closed without a release.
inline constexpr int kGateClosedExit = 125;

// Where `name` runs from: as execvp would find it in `path_list` (a
// PATH value; std::nullopt for an unset PATH). A name with a slash is
// returned as it is. The first entry holding a regular file this process may
// execute wins; a candidate that exists but may not be executed is passed
// over. Errors (Io): ENOENT when nothing is found (an empty name included),
// EACCES when only such candidates were, ENAMETOOLONG for a name longer than
// a file name may be, or the error that stopped the search (ELOOP, say).
Result<std::string> find_program(std::string_view name, std::optional<std::string_view> path_list);

// Starts the child and returns its pid once it has exec'd the program. On a
// failure of its set-up or exec the child has exited and been reaped, and the
// error is that failure's. The caller reaps the child.
Result<pid_t> launch(const LaunchSpec& spec);

// A child held at its gate (see launch_held).
struct HeldChild {
  pid_t pid = -1;
  UniqueFd gate;         // write end: a byte opens it, its close shuts it
  UniqueFd exec_report;  // read end: the child's word, then end of file after the exec, else an errno
};

// Makes the child, which waits at its gate. The parent also sets the child's
// group, so the group exists before anyone can signal it, whichever side
// runs first. The caller owns the child: it releases it (a byte on `gate`,
// then read_exec_report) or kills and reaps it.
Result<HeldChild> launch_held(const LaunchSpec& spec);

// What read_exec_report answers for a child that died before its exec.
inline constexpr int kEndedBeforeExec = -1;

// The reading of one exec report, fed with what the pipe brings (for a
// reader that waits for it without blocking a thread).
class ExecReport {
 public:
  // Bytes read from the report.
  void take(const char* data, size_t size);
  // The report reached its end of file.
  void closed();
  // Whether the outcome is known.
  bool done() const { return outcome_.has_value(); }
  // 0: the exec happened; an errno: the set-up or exec failed (EIO for a
  // report cut short); kEndedBeforeExec: the child died before its exec.
  int outcome() const { return outcome_.value_or(EIO); }

 private:
  int word_ = 0;
  size_t pending_ = 0;  // bytes of `word_` read so far
  bool said_exec_ = false;
  std::optional<int> outcome_;
};

// Waits until the child behind `exec_report` has exec'd (0), failed to (the
// errno it sent; EIO for a report cut short) or died before (kEndedBeforeExec).
int read_exec_report(int exec_report);

// "exited with code N", "killed by signal SIGKILL": a wait status.
std::string describe_wait_status(int status);
// Process "the child ended before running the program ({how})".
ZorvaneError ended_before_exec_error(const std::string& how);

}  // namespace zorvane::platform
