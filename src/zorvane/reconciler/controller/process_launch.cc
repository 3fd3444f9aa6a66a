/*
 * Launches a service's process in two steps and vets the executable it will run. prepare_launch
 * builds all that can fail early (directory, logs, pipes, a child held at its gate) and packs it
 * into a PendingLaunch, whose process record can then be saved. run or run_blocking opens the
 * gate, and both end in started, which hands the logs to the copiers and the waiter to reap_child.
 * The ExitBook is shared between started and the reaper and may be null. The tasks progress only
 * while the executor's context runs. prepare_executable stands apart: its path is meant for
 * LaunchRequest::executable.
 */
#include "zorvane/reconciler/controller/process_launch.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <algorithm>
#include <cerrno>
#include <system_error>

#include "zorvane/log/log.h"
#include "zorvane/platform/child_process.h"
#include "zorvane/reconciler/controller/log_targets.h"
#include "zorvane/reconciler/output/output_pipe.h"
#include "zorvane/text.h"
#include "zorvane/utils/timestamp.h"

namespace zorvane::reconciler {
namespace asio = boost::asio;

namespace {

std::string os_text(int code) { return std::error_code(code, std::system_category()).message(); }

// The command as the DEBUG line shows it: directory, program and arguments,
// never the environment (its values may be secrets).
std::string render_command(const LaunchRequest& request) {
  // The {:?} format quotes and escapes each part, so an argument with spaces or a line break stays
  // one visible unit on one line: args -c and "a b" give "-c" "a b".
  std::string out = fmt::format("cd {:?} && {:?}", display_path(request.working_directory),
                                display_path(request.executable));
  for (const std::string& arg : request.args) out += fmt::format(" {:?}", lossy_utf8(arg));
  return out;
}

// True when `path` lies strictly below `root`, by whole components; both
// are canonical.
bool is_inside(const std::filesystem::path& path, const std::filesystem::path& root) {
  // With root /a/src, the path /a/src/bin/x uses up root and stops at "bin", so it is inside.
  // /a/src2/x already differs at "src2", and /a/src itself leaves nothing over, so both are
  // refused.
  auto [root_end, path_at] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
  return root_end == root.end() && path_at != path.end();
}

// Waits for the child's exit so that it does not linger as a zombie, and
// records how it ended.
asio::awaitable<void> reap_child(platform::ChildWaiter waiter, std::shared_ptr<ExitBook> exits, std::string name,
                                 std::uint32_t pid) {
  // The wait comes before the check of the book, so the child is collected even when nobody wants
  // its exit recorded. The parameters are taken by value because this detached coroutine outlives
  // the PendingLaunch that started it.
  const Result<platform::ExitStatus> status = co_await waiter.wait();
  if (!status || !exits) co_return;
  exits->record(name, ProcessExit{pid, status->exited, status->code, status->signal, utc_now()});
}

}  // namespace

PendingLaunch::PendingLaunch(std::string service_name, ProcessInfo process, platform::GatedChild child, RotatingLog stdout_log,
                             RotatingLog stderr_log, NewOutputPipe stdout_pipe, NewOutputPipe stderr_pipe,
                             asio::any_io_executor executor, std::shared_ptr<ExitBook> exits)
    : service_name_(std::move(service_name)),
      process_(std::move(process)),
      child_(std::move(child)),
      stdout_log_(std::move(stdout_log)),
      stderr_log_(std::move(stderr_log)),
      stdout_pipe_(std::move(stdout_pipe)),
      stderr_pipe_(std::move(stderr_pipe)),
      executor_(std::move(executor)),
      exits_(std::move(exits)) {}

Result<PendingLaunch> prepare_launch(const asio::any_io_executor& executor, const LaunchRequest& request) {
  std::error_code ec;
  // The error_code overload reports failure through ec instead of throwing; a directory that
  // already exists is no error.
  std::filesystem::create_directories(request.working_directory, ec);
  if (ec) {
    return ZorvaneError::file_system(request.working_directory,
                                     "Failed to create service data directory: " + ec.message());
  }

  // Everything but pid and started_at is known before the spawn; those two are filled in once the
  // child exists.
  ProcessInfo launched;
  launched.port = request.port;
  launched.binary_path = request.executable;
  launched.env = request.env;
  launched.args = request.args;
  launched.stdout_path = request.log_directory / "stdout.log";
  launched.stderr_path = request.log_directory / "stderr.log";
  RotatingLog stdout_log(launched.stdout_path, request.log_limits);
  RotatingLog stderr_log(launched.stderr_path, request.log_limits);
  ZORVANE_TRY_ASSIGN(NewOutputPipe stdout_pipe, NewOutputPipe::create(output_pipe_path(launched.stdout_path)));
  ZORVANE_TRY_ASSIGN(NewOutputPipe stderr_pipe, NewOutputPipe::create(output_pipe_path(launched.stderr_path)));

  // The pipes stay in local variables across the spawn, since the child's two output descriptors
  // come from them; only afterwards do they move into the PendingLaunch.
  platform::SpawnSpec spec;
  spec.program = request.executable;
  spec.args = request.args;
  spec.env = request.env;
  spec.working_directory = request.working_directory;
  spec.stdout_fd = stdout_pipe.service_end();
  spec.stderr_fd = stderr_pipe.service_end();

  log::debug(kControllerTarget, "Spawning process: " + render_command(request));
  // An error here means that no gated child could be made. A program that cannot be executed shows
  // up later, when the gate opens, and started reports it with the same prefix.
  Result<platform::GatedChild> spawned = platform::spawn_gated(executor, spec);
  if (!spawned) {
    return ZorvaneError::service(request.service_name, "Failed to spawn process: " + spawned.error().message());
  }
  // Exec keeps the pid, so the number recorded while the child still waits stays right once the
  // program runs.
  launched.pid = static_cast<uint32_t>(spawned->pid());
  launched.started_at = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  return PendingLaunch(request.service_name, std::move(launched), std::move(spawned).value(), std::move(stdout_log),
                       std::move(stderr_log), std::move(stdout_pipe), std::move(stderr_pipe), executor,
                       request.exits);
}

// Consumes the object: the child is moved out, so it can run once. The coroutine keeps using the
// members after the wait, so the PendingLaunch must stay alive until the awaitable has finished.
asio::awaitable<Result<ProcessInfo>> PendingLaunch::run() && {
  Result<platform::ChildProcess> released = co_await std::move(child_).release();
  co_return started(std::move(released));
}

Result<ProcessInfo> PendingLaunch::run_blocking() && { return started(std::move(child_).release_blocking()); }

Result<ProcessInfo> PendingLaunch::started(Result<platform::ChildProcess> released) {
  // Returning before any task or watch is set up means a failed launch leaves nothing queued on
  // the executor and no entry for it in the exit book.
  if (!released) {
    return ZorvaneError::service(service_name_, "Failed to spawn process: " + released.error().message());
  }
  platform::ChildProcess child = std::move(released).value();
  log::info(kControllerTarget, fmt::format("Started binary service '{}' with PID {}", service_name_, child.pid));

  stdout_pipe_.start_copy(executor_, std::move(stdout_log_), "stdout");
  stderr_pipe_.start_copy(executor_, std::move(stderr_log_), "stderr");
  // Watched before its reaper can see it end.
  if (exits_) exits_->watch(service_name_, process_.pid);
  // Each task on a strand of its own, as every task of the runtime runs.
  asio::co_spawn(asio::make_strand(executor_), reap_child(std::move(child.waiter), exits_, service_name_, process_.pid),
                 asio::detached);
  return process_;
}

Result<ProcessInfo> launch_process(const asio::any_io_executor& executor, const LaunchRequest& request) {
  ZORVANE_TRY_ASSIGN(PendingLaunch pending, prepare_launch(executor, request));
  return std::move(pending).run_blocking();
}

Result<std::filesystem::path> prepare_executable(const std::filesystem::path& source_dir, std::string_view binary) {
  // An absolute `binary` replaces source_dir altogether: "/x/tree" joined with "/bin/sh" is
  // "/bin/sh". The containment check below has to catch that.
  const std::filesystem::path path = source_dir / binary;
  std::error_code ec;
  // Must precede canonical, which fails on a missing path and would turn "not found" into
  // "outside". Links are followed, so a dangling link counts as not found.
  if (!std::filesystem::exists(path, ec)) {
    return ZorvaneError::file_system(path, fmt::format("Binary '{}' not found", binary));
  }
  // The manifest's text may climb out of the tree ("..", an absolute path)
  // and an archive may hold a link leading elsewhere: only a file that stays
  // inside the unpacked source, links followed, is made executable and run.
  std::error_code real_ec;
  std::error_code root_ec;
  // Both sides are resolved, because source_dir may itself be reached through a link and would
  // then never match the resolved file's prefix.
  const std::filesystem::path real = std::filesystem::canonical(path, real_ec);
  const std::filesystem::path root = std::filesystem::canonical(source_dir, root_ec);
  // A path that cannot be resolved is refused like one outside. So is the root itself, as with a
  // `binary` of ".".
  if (real_ec || root_ec || !is_inside(real, root)) {
    return ZorvaneError::file_system(path, fmt::format("Binary '{}' is outside the unpacked source", binary));
  }
  struct stat st {};
  if (::stat(real.c_str(), &st) != 0) {
    return ZorvaneError::file_system(path, "Failed to get binary metadata: " + os_text(errno));
  }
  // The mask drops the file type bits and keeps the permission and special bits: 0640 becomes
  // 0751. The mode is set on the resolved file, the one that was checked.
  if (::chmod(real.c_str(), (st.st_mode & 07777) | 0111) != 0) {
    return ZorvaneError::file_system(path, "Failed to set execute permission: " + os_text(errno));
  }
  // The joined path is returned, not the resolved one, so a link inside the tree is started under
  // its own name.
  return path;
}

}  // namespace zorvane::reconciler
