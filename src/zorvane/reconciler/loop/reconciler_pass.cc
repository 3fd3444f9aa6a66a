// The reconciliation pass: discovery, every manifest service's step with
// bounded parallelism and a deadline each, then the orphans' stops.
#include <algorithm>
#include <set>

#include "zorvane/reconciler/loop/reconciler_internal.h"
#include "zorvane/runtime/for_each_bounded.h"
#include "zorvane/runtime/with_timeout.h"

namespace zorvane::reconciler {

asio::awaitable<Result<std::vector<ReconcileResult>>> Reconciler::reconcile() {
  log::info(kTarget, "Manual reconciliation triggered");
  {
    const Timestamp started = now();
    std::lock_guard lock(state_mu_);
    last_reconcile_started_at_ = started;
  }
  ZORVANE_CO_TRY_ASSIGN(DiscoveredInstances found, co_await instances_->discover());
  log::info(kTarget, fmt::format("Discovered {} running instances", found.live.size()));

  // Held to the end: the manifest never changes under a pass.
  ZORVANE_CO_TRY_ASSIGN(runtime::AsyncRwLock::ReadGuard manifest_guard, co_await manifest_lock_.read());
  std::vector<ReconcileResult> results;
  if (!active_manifest_) {
    log::info(kTarget, "No manifest set, skipping reconciliation");
    co_return results;
  }
  const Manifest& manifest = *active_manifest_;
  note_dead(manifest, found);

  runtime::AsyncSemaphore permits(config_.max_parallel_downloads);
  runtime::AsyncSemaphore* shared_permits = &permits;
  std::shared_ptr<Reconciler> self = shared_from_this();

  std::vector<WorkItem> work;
  work.reserve(manifest.services.size());
  for (const auto& [key, service] : manifest.services) {
    auto it = found.live.find(key);
    work.push_back(WorkItem{key, service,
                            it == found.live.end() ? std::nullopt : std::optional<ServiceInstance>(it->second)});
  }
  auto run = [self, shared_permits](WorkItem item) { return self->run_item(std::move(item), *shared_permits); };
  results = co_await runtime::for_each_bounded(std::move(work), limits_.tasks_in_flight, run);

  std::set<std::string, std::less<>> handled;
  for (const ReconcileResult& r : results) handled.insert(r.service_name);
  std::vector<Orphan> orphans;
  for (const auto& [name, instance] : found.live) {
    if (!handled.contains(name)) orphans.push_back(Orphan{name, instance});
  }
  if (!orphans.empty()) {
    const std::chrono::nanoseconds cap = shutdown_cap();
    auto stop = [self, shared_permits, cap](Orphan orphan) {
      return self->stop_orphan(std::move(orphan), *shared_permits, cap);
    };
    std::vector<ReconcileResult> stops =
        co_await runtime::for_each_bounded(std::move(orphans), limits_.tasks_in_flight, stop);
    results.insert(results.end(), std::make_move_iterator(stops.begin()), std::make_move_iterator(stops.end()));
  }
  co_return results;
}

asio::awaitable<ReconcileResult> Reconciler::run_item(WorkItem item, runtime::AsyncSemaphore& permits) {
  const ServiceState previous = item.instance ? item.instance->status.state : ServiceState::Stopped;
  const long long limit = whole_seconds(limits_.service_deadline);
  ReconcileResult timed_out{item.name, ReconcileAction::Nothing, false,
                            fmt::format("Reconciliation timed out after {}s", limit), previous, previous};
  Result<runtime::AsyncSemaphore::Permit> permit = co_await permits.acquire();
  if (!permit) co_return timed_out;  // only when the pass itself is abandoned
  // The deadline counts from the permit.
  auto step = reconcile_service(item.name, item.service, item.instance);
  std::optional<ReconcileResult> result = co_await runtime::with_timeout(limits_.service_deadline, std::move(step));
  if (result) co_return std::move(*result);
  log::error(kTarget, fmt::format("Service '{}' reconciliation TIMED OUT after {}s", item.name, limit));
  co_return timed_out;
}

asio::awaitable<ReconcileResult> Reconciler::stop_orphan(Orphan orphan, runtime::AsyncSemaphore& permits,
                                                         std::chrono::nanoseconds cap) {
  log::info(kTarget, fmt::format("Stopping orphaned service: {}", orphan.name));
  const ServiceState previous = orphan.instance.status.state;
  ReconcileResult result{orphan.name, ReconcileAction::Stop, true, std::nullopt, previous, ServiceState::Stopped};
  Result<runtime::AsyncSemaphore::Permit> permit = co_await permits.acquire();
  Result<void> stopped = ok();
  if (permit) {
    stopped = co_await actions_->stop(stop_definition(orphan.instance), cap);
  } else {
    stopped = permit.error();
  }
  if (!stopped) {
    result.success = false;
    result.error = stopped.error().to_string();
    result.new_state = previous;
  }
  co_return result;
}

void Reconciler::note_dead(const Manifest& manifest, const DiscoveredInstances& found) {
  std::vector<std::string> unseen;  // WARN lines, logged after the lock
  {
    std::lock_guard lock(state_mu_);
    for (const auto& [name, marker] : found.dead) {
      if (!manifest.services.contains(name) || stopped_.contains(name)) continue;
      Memory& memory = memory_[name];
      if (memory.in_flight) continue;  // its own start or restart replaced the marker
      memory.died = marker.restart;
      memory.died_hash = marker.service_runtime_hash;
      memory.died_at.reset();
      if (!marker.process) {
        memory.died_reason = "static server is no longer running";
        continue;
      }
      const std::uint32_t pid = marker.process->pid;
      if (const std::optional<ProcessExit> exit = controller_->exits()->take(name, pid)) {
        memory.died_reason = describe_exit(*exit);
        memory.died_at = exit->at;
      } else {
        // Not started by this run of the agent (adopted), so no reaper here.
        memory.died_reason = fmt::format("process {} is no longer running", pid);
        unseen.push_back(fmt::format("Service '{}' process {} ended unexpectedly: exit status unknown", name, pid));
      }
    }
    // A service that left the manifest starts afresh if it comes back.
    std::erase_if(memory_, [&manifest](const auto& entry) {
      return !entry.second.in_flight && !manifest.services.contains(entry.first);
    });
  }
  for (const std::string& line : unseen) log::warn(kTarget, line);
}

}  // namespace zorvane::reconciler
