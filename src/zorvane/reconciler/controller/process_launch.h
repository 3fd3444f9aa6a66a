// Launch of a binary service's process: working directory, output logs,
// spawn into its own process group, and the three detached tasks (standard
// output copier, standard error copier, child reaper).
#pragma once

#include <cstdint>
#include <optional>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "zorvane/manifest/service.h"
#include "zorvane/reconciler/controller/rotating_log.h"
#include "zorvane/reconciler/state/types.h"
#include "zorvane/result.h"

namespace zorvane::reconciler {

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
};

// Creates the working directory, opens both logs and their named pipes
// (output_pipe.h), spawns the child and starts its three tasks on
// `executor`, none of which is awaited or remembered. The child outlives
// everything here, this process included, and is ended only by an explicit
// stop.
// Returns the marker's process record: pid (also the group id), the port,
// the executable, copies of the service's own env and args, the start time
// (taken after the tasks were started) and both log paths.
// Errors: FileSystem (working directory, "Failed to create service data
// directory: {error}"); FileSystem (pipe path, "Failed to create output pipe:
// {error}"); Service (name, "Failed to spawn process: {error}").
Result<ProcessInfo> launch_process(const boost::asio::any_io_executor& executor, const LaunchRequest& request);

// The executable inside an unpacked source: `source_dir` joined with the
// manifest's `binary` text, made executable (mode | 0111) at every call. A
// path that leads outside `source_dir` (links followed) is refused and left
// untouched. Errors: FileSystem (that path, "Binary '{binary}' not found" /
// "Binary '{binary}' is outside the unpacked source" /
// "Failed to get binary metadata: {error}" / "Failed to set execute permission: {error}").
Result<std::filesystem::path> prepare_executable(const std::filesystem::path& source_dir, std::string_view binary);

}  // namespace zorvane::reconciler
