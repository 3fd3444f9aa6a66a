// Launch of a binary service's process: working directory, output logs,
// spawn into its own process group, and the three detached tasks (standard
// output copier, standard error copier, child reaper).
#pragma once

#include <cstdint>
#include <optional>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "zorvane/manifest/service.h"
#include "zorvane/platform/child_process.h"
#include "zorvane/reconciler/controller/exit_book.h"
#include "zorvane/reconciler/output/output_pipe.h"
#include "zorvane/reconciler/output/rotating_log.h"
#include "zorvane/reconciler/state/types.h"
#include "zorvane/result.h"

namespace zorvane::reconciler {

using manifest::StringMap;

struct LaunchRequest {
  std::string service_name;
  std::filesystem::path executable;
  // The service's own variables, set on top of the inherited environment.
  StringMap env;
  std::vector<std::string> args;
  // The service's optional port: recorded only, never handed to the process.
  std::optional<std::uint16_t> port;
  // data_dir/"services"/name: created when missing; the child's current directory.
  std::filesystem::path working_directory;
  // Where "stdout.log" and "stderr.log" live (the working directory for services).
  std::filesystem::path log_directory;
  LogLimits log_limits;
  // Where the reaper records how the process ended (none: nowhere).
  std::shared_ptr<ExitBook> exits;
};

// A launch whose child exists but waits at its gate (child_process.h): its
// process record can be saved in a marker before the program runs, so that no
// moment exists at which the program runs and no marker records it. Move-only.
// Dropped without `run`, the child is killed and reaped; it never ran the
// program.
class PendingLaunch {
 public:
  PendingLaunch(std::string service_name, ProcessInfo process, platform::GatedChild child, RotatingLog stdout_log,
                RotatingLog stderr_log, NewOutputPipe stdout_pipe, NewOutputPipe stderr_pipe,
                boost::asio::any_io_executor executor, std::shared_ptr<ExitBook> exits);

  // The marker's process record: pid (also the group id), the port, the
  // executable, copies of the service's own env and args, the start time
  // (taken right after the child is made) and both log paths.
  const ProcessInfo& process() const { return process_; }

  // Lets the child exec the program, then starts its three tasks (standard
  // output copier, standard error copier, child reaper), none of which is
  // awaited or remembered. The child outlives everything here, this process
  // included, and is ended only by an explicit stop. Error: Service (name,
  // "Failed to spawn process: {error}"); the child is then gone. The wait
  // for the exec holds no thread (GatedChild::release).
  boost::asio::awaitable<Result<ProcessInfo>> run() &&;
  // The same, the calling thread blocked until the exec (callers outside
  // the runtime).
  Result<ProcessInfo> run_blocking() &&;

 private:
  // The tasks started for a child that runs the program, or the error.
  Result<ProcessInfo> started(Result<platform::ChildProcess> released);

  std::string service_name_;
  ProcessInfo process_;
  platform::GatedChild child_;
  RotatingLog stdout_log_;
  RotatingLog stderr_log_;
  NewOutputPipe stdout_pipe_;
  NewOutputPipe stderr_pipe_;
  boost::asio::any_io_executor executor_;
  std::shared_ptr<ExitBook> exits_;
};

// Creates the working directory, opens both logs and their named pipes
// (output_pipe.h) and makes the child, held at its gate. Errors: FileSystem
// (working directory, "Failed to create service data directory: {error}");
// FileSystem (pipe path, "Failed to create output pipe: {error}"); Service
// (name, "Failed to spawn process: {error}").
Result<PendingLaunch> prepare_launch(const boost::asio::any_io_executor& executor, const LaunchRequest& request);

// prepare_launch and run_blocking at once.
Result<ProcessInfo> launch_process(const boost::asio::any_io_executor& executor, const LaunchRequest& request);

// The executable inside an unpacked source: `source_dir` joined with the
// manifest's `binary` text, made executable (mode | 0111) at every call. A
// path that leads outside `source_dir` (links followed) is refused and left
// untouched. Errors: FileSystem (that path, "Binary '{binary}' not found" /
// "Binary '{binary}' is outside the unpacked source" /
// "Failed to get binary metadata: {error}" / "Failed to set execute permission: {error}").
Result<std::filesystem::path> prepare_executable(const std::filesystem::path& source_dir, std::string_view binary);

}  // namespace zorvane::reconciler
