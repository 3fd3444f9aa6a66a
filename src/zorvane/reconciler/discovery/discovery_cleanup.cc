// Clean-up after an instance that a discovery pass has given up.
#include <fmt/format.h>
#include <sys/stat.h>

#include <system_error>

#include "zorvane/log/log.h"
#include "zorvane/reconciler/discovery/discovery.h"
#include "zorvane/reconciler/discovery/log_targets.h"
#include "zorvane/reconciler/output/output_pipe.h"
#include "zorvane/runtime/run_blocking.h"
#include "zorvane/runtime/task_handle.h"
#include "zorvane/text.h"

namespace zorvane::reconciler {
using manifest::is_single_path_component;

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// Whether two markers record the same instance: a health update leaves it
// the same, a new start (another process or content) does not.
bool same_instance(const InstanceMarker& a, const InstanceMarker& b) {
  return a.service_type == b.service_type && a.service_runtime_hash == b.service_runtime_hash &&
         a.process == b.process && a.static_info == b.static_info && a.created_at == b.created_at;
}

// Whether members of the process group that the dead leader `process` led
// still live: some process holds the service's output pipes (only the
// service and what it started got them), and the group has members that are
// no zombies and started no earlier than the leader (a group's id is not
// handed out again while a member of it lives). Sends nothing but a probe
// of the group, and only when the pipes are held.
bool group_outlived_leader(platform::System& system, const ProcessInfo& process) {
  if (!output_pipe_held(output_pipe_path(process.stdout_path)) &&
      !output_pipe_held(output_pipe_path(process.stderr_path))) {
    return false;
  }
  const auto group = -static_cast<int64_t>(process.pid);
  if (!system.check_signal_target(group, 0) || !system.kill(group, 0)) return false;
  const Result<platform::ProcessTable> table = system.process_table();
  if (!table) return true;  // the group answers: judged by that alone
  const platform::RecordedStart leader = recorded_start(process);
  const bool by_ticks = leader.stamp && !table->boot_id().empty() && table->boot_id() == leader.stamp->boot_id;
  for (const uint32_t member : table->group_members(process.pid)) {
    const platform::ProcessEntry* entry = table->find(member);
    if (entry == nullptr || entry->zombie()) continue;
    if (by_ticks && entry->start_ticks) {
      if (*entry->start_ticks >= leader.stamp->ticks) return true;
    } else if (entry->start_time && *entry->start_time >= leader.wall - kIdentityTolerance) {
      return true;
    }
  }
  return false;
}

// `path` lies strictly inside `root` (both canonical).
bool strictly_inside(const fs::path& path, const fs::path& root) {
  const fs::path relative = path.lexically_relative(root);
  return !relative.empty() && relative != "." && *relative.begin() != "..";
}

}  // namespace

bool is_removable_content(const fs::path& extracted, const fs::path& cache_dir, std::string_view service_name) {
  if (cache_dir.empty() || !is_single_path_component(service_name)) return false;
  std::error_code root_error, path_error;
  const fs::path root = fs::weakly_canonical(cache_dir / "services" / service_name, root_error);
  const fs::path target = fs::weakly_canonical(extracted, path_error);
  return !root_error && !path_error && strictly_inside(target, root);
}

asio::awaitable<void> InstanceDiscovery::remove_static_content(const Shared& shared, const std::string& service_name,
                                                               const fs::path& extracted) {
  struct stat st {};
  if (::stat(extracted.c_str(), &st) != 0) co_return;  // gone already: nothing to remove
  const std::string shown = display_path(extracted);

  // A marker naming anything else ("/", a home directory, another service's
  // files) is not obeyed.
  if (!is_removable_content(extracted, shared.cache_dir, service_name)) {
    log::warn(kDiscoveryTarget, fmt::format("Failed to remove static content at {}: not inside the service's cache directory {}",
                                   shown, display_path(shared.cache_dir / "services" / service_name)));
    co_return;
  }

  log::debug(kDiscoveryTarget, fmt::format("Removing extracted static content at: {}", shown));
  auto remove = [extracted]() -> Result<void> {
    std::error_code error;
    fs::remove_all(extracted, error);
    if (error) return ZorvaneError::io(error);
    return ok();
  };
  const Result<void> removed = co_await runtime::run_blocking(remove);
  if (!removed) {
    // A job that failed on its own (rather than the removal) reads as such.
    const ZorvaneError& error = removed.error();
    const std::string cause = error.kind() == ErrorKind::Io ? error.io_error().message() : "background task failed";
    log::warn(kDiscoveryTarget, fmt::format("Failed to remove static content at {}: {}", shown, cause));
  }
}

asio::awaitable<Result<void>> InstanceDiscovery::cleanup_dead(std::string service_name,
                                                              std::optional<InstanceMarker> judged) {
  const std::string name = service_name;
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  const auto failure = [name](std::string message) { return ZorvaneError::service(name, std::move(message)); };
  co_return co_await runtime::run_to_end(executor, cleanup_task(shared_, std::move(service_name), std::move(judged)),
                                         "Clean-up task", failure);
}

asio::awaitable<Result<void>> InstanceDiscovery::cleanup_task(std::shared_ptr<Shared> shared, std::string name,
                                                              std::optional<InstanceMarker> judged) {
  log::info(kDiscoveryTarget, fmt::format("Cleaning up dead instance marker for service: {}", name));
  // No start, stop or restart of this service runs until the marker is gone.
  ZORVANE_CO_TRY_ASSIGN(const std::unique_ptr<CleanupControl::Lock> lock,
                        co_await shared->control->lock_service(name));

  auto load = [store = shared->store, name] { return store->load_blocking(name); };
  Result<std::optional<InstanceMarker>> loaded = co_await runtime::run_blocking(load);
  // A failed load is no reason to keep the marker: the deletion still follows.
  const std::optional<InstanceMarker> marker = loaded ? std::move(loaded).value() : std::nullopt;

  if (marker && judged && !same_instance(*marker, *judged)) {
    log::debug(kDiscoveryTarget, fmt::format("Marker of service '{}' records another instance than the one judged dead; "
                                    "leaving it in place",
                                    name));
    co_return ok();
  }

  if (marker && marker->process) {
    // A process that is still ours would run on untracked once its marker is
    // gone, and the next pass would start a second copy beside it.
    const ProcessInfo& process = *marker->process;
    platform::Identity identity = platform::Identity::Gone;
    {
      std::lock_guard guard(shared->identity_mu);
      identity = shared->system.identity(process.pid, recorded_start(process), kIdentityTolerance);
    }
    // Not read is not gone: with no descriptor left a process of ours would
    // run on untracked once its marker is gone. The marker stays for a pass
    // that can read it.
    if (identity == platform::Identity::Gone && shared->system.runs_unread(process.pid)) {
      co_return unreadable(process.pid, name);
    }
    // A leader that is gone may have left members of its group behind (its
    // children that ignored the SIGTERM of a stop that was cut short): they
    // are the service's too.
    const bool ours = identity == platform::Identity::Same ||
                      (identity == platform::Identity::Gone && group_outlived_leader(shared->system, process));
    if (ours) {
      log::info(kDiscoveryTarget, fmt::format("Stopping process group {} of service '{}' before removing its marker",
                                     process.pid, name));
      ZORVANE_CO_TRY(co_await shared->control->stop_process_group(name, process.pid, kStopGrace));
    }
  }

  if (marker && marker->static_info) {
    co_await remove_static_content(*shared, name, marker->static_info->extracted_path);
  }

  auto remove = [store = shared->store, name] { return store->remove_blocking(name); };
  ZORVANE_CO_TRY(co_await runtime::run_blocking(remove));
  log::info(kDiscoveryTarget, fmt::format("Cleaned up dead instance marker for service: {}", name));
  co_return ok();
}

}  // namespace zorvane::reconciler
