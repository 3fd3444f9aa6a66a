// The road of a binary service's standard output and error to its logs: a
// named pipe per stream beside the log ("stdout.pipe" beside "stdout.log",
// "stderr.pipe" beside "stderr.log"), never an anonymous pipe whose only
// reader is this process.
//
// Why: the service must outlive the agent. Its descriptors 1 and 2 are the
// pipe opened for reading and writing, so the pipe always has a reader (the
// service itself) and a write never fails with EPIPE or raises SIGPIPE, not
// even while no agent runs. The agent's reading end is opened separately;
// when the agent dies, what the service writes waits in the pipe (up to its
// capacity, below; beyond it the service's writes wait) until the agent that
// adopts the instance opens the pipe again by its path and goes on copying
// into the same rotating logs. The agent's reading end sees the end of the
// stream once the service and every process that inherited its output have
// exited.
//
// Capacity: Linux charges every pipe's pages to the user who made it, and
// once the user's pipes hold more than /proc/sys/fs/pipe-user-pages-soft
// (16384 pages by default) every new pipe of that user, in any program,
// gets 2 pages and no raise (root is exempt). The services' pipes therefore
// keep to a budget: a quarter of that quota for all the pipes this process
// copies, the ones it made and the ones it adopted alike. A pipe made or
// adopted gets the kernel's default size (16 pages, 64 KiB with 4 KiB
// pages) while the pipes held, with it, stay within the budget, and 2 pages
// (8 KiB) past it, which keeps a write of PIPE_BUF bytes whole; an adopted
// pipe larger than that (an earlier agent's) is shrunk to it unless more
// waits in it than the smaller size holds.
//
// At most one copier per pipe runs in this process: the pipes being copied
// are known by their inode (a process-wide table), so adopting an instance
// this process started, or adopting it again at every discovery pass, opens
// nothing twice. A new pipe is entered in the table when it is made, and its
// entry goes with it into its copier: an adoption that looks at the pipe
// between the marker's save and the copier's start (discovery takes no
// service lock) finds it taken. Every descriptor made here is close-on-exec; the child gets
// its own only through the spawn's dup2. Log target of the events here:
// "zorvane::reconciler::controller".
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <filesystem>
#include <memory>
#include <string>

#include "zorvane/platform/unique_fd.h"
#include "zorvane/reconciler/output/rotating_log.h"
#include "zorvane/reconciler/state/types.h"
#include "zorvane/result.h"

namespace zorvane::reconciler {

// A pipe's pages within the budget, past it, the budget's share of the
// user's quota (a quarter), and the kernel's default quota, taken when
// /proc/sys/fs/pipe-user-pages-soft cannot be read.
inline constexpr long kOutputPipePages = 16;
inline constexpr long kOutputPipeMinPages = 2;
inline constexpr long kOutputPipeQuotaShare = 4;
inline constexpr long kDefaultPipeQuotaPages = 16384;

// The pages a pipe made or adopted is given, when this process's other
// pipes hold `held_pages` and the user's quota is `quota_pages` (0: none):
// kOutputPipePages while held_pages + kOutputPipePages stays within
// quota_pages / kOutputPipeQuotaShare, else kOutputPipeMinPages.
long output_pipe_pages(long held_pages, long quota_pages);

// /proc/sys/fs/pipe-user-pages-soft, read once.
long user_pipe_quota_pages();

// The pages of every pipe this process copies now, made or adopted.
long output_pipe_pages_held();

// The pipe that feeds a log: "stdout.log" -> "stdout.pipe" in the same directory.
std::filesystem::path output_pipe_path(const std::filesystem::path& log_path);

// One stream's pipe while a service is being spawned: the descriptor the
// child gets (read and write) and the agent's reading end, both owned here
// until handed on. Destroying it closes what was not handed on.
class NewOutputPipe {
 public:
  // Replaces whatever lies at `path` (an earlier instance's pipe: a process
  // that still holds it keeps its own) by a fresh named pipe, mode 0600, with
  // the capacity the budget gives it. Error: FileSystem (path, "Failed to
  // create output pipe: {error}").
  static Result<NewOutputPipe> create(const std::filesystem::path& path);

  // Defined where Claim is complete.
  NewOutputPipe(NewOutputPipe&& other) noexcept;
  NewOutputPipe& operator=(NewOutputPipe&&) = delete;
  NewOutputPipe(const NewOutputPipe&) = delete;
  ~NewOutputPipe();

  // The child's end, for the spawn's dup2 onto 1 or 2 (always above 2).
  int service_end() const { return service_fd_.get(); }
  // After the spawn: this process's copy of the child's end is closed, and
  // the reading end is copied into `log` by a detached task on a connection
  // loop of the runtime that `executor` belongs to (on a strand of
  // `executor` when it belongs to none), which takes over the pipe's entry in
  // the table.
  void start_copy(const boost::asio::any_io_executor& executor, RotatingLog log, std::string stream);

 private:
  struct Claim;  // the pipe's entry in the table, given up when destroyed
  NewOutputPipe(platform::UniqueFd service_fd, platform::UniqueFd reader_fd, std::unique_ptr<Claim> claim);
  // Destroyed in reverse: the child's end closed, then the reading end, then
  // the entry given up.
  std::unique_ptr<Claim> claim_;
  platform::UniqueFd reader_fd_;
  platform::UniqueFd service_fd_;
};

// Whether some process still holds the pipe at `path` open (the service, or
// a process that inherited its output: both hold it for reading and
// writing); false when no pipe lies there. Opens it for writing without
// waiting, which fails when nobody holds it for reading; reads nothing.
bool output_pipe_held(const std::filesystem::path& path);

// For an adopted instance: opens each of its two pipes (by its log paths)
// again, gives it the capacity the budget allows, and copies it into its
// log with `limits` (on a loop, as start_copy does), unless this process
// copies it already. A pipe that is missing (an instance started by an agent that
// had none) is skipped. Logs INFO "Reading output of service '{name}' again
// from {path}" for each pipe opened, WARN "Cannot open output pipe {path} of
// service '{name}': {error}" when one exists but cannot be opened.
void resume_output(const boost::asio::any_io_executor& executor, const std::string& service_name,
                   const ProcessInfo& process, LogLimits limits);

}  // namespace zorvane::reconciler
