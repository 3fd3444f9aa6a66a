// The stop of every live instance, whatever the manifest says.
#include "zorvane/reconciler/loop/reconciler_internal.h"
#include "zorvane/runtime/for_each_bounded.h"

namespace zorvane::reconciler {

asio::awaitable<Result<void>> Reconciler::stop_all_services() {
  log::info(kReconcilerTarget, "Stopping all services");
  const std::chrono::nanoseconds cap = shutdown_cap();
  ZORVANE_CO_TRY_ASSIGN(DiscoveredInstances found, co_await instances_->discover());
  if (found.live.empty()) {
    log::info(kReconcilerTarget, "No services to stop");
    (void)co_await controller_->stop_unrecorded(cap);
    co_return ok();
  }
  const std::size_t count = found.live.size();
  log::info(kReconcilerTarget, fmt::format("Stopping {} services in parallel", count));
  std::vector<Orphan> instances;
  instances.reserve(count);
  for (auto& [name, instance] : found.live) instances.push_back(Orphan{name, std::move(instance)});
  std::shared_ptr<Reconciler> self = shared_from_this();
  auto stop = [self, cap](Orphan instance) { return self->stop_instance(std::move(instance), cap); };
  // Every one at once: each gets its SIGTERM now and then waits its own
  // grace, so the whole takes as long as the slowest, not a sum of batches.
  (void)co_await runtime::for_each_bounded(std::move(instances), count, stop);
  log::info(kReconcilerTarget, fmt::format("All {} services stopped", count));
  // What this process started lives on only while a marker records it: one
  // whose marker went (by hand, or with its directory) is ended too.
  (void)co_await controller_->stop_unrecorded(cap);
  co_return ok();
}

asio::awaitable<bool> Reconciler::stop_instance(Orphan instance, std::chrono::nanoseconds cap) {
  // The manifest's shutdown_timeout, not the 5 s a marker's rebuilt
  // definition carries: a service that needs its time gets it here too.
  const Result<void> stopped = co_await actions_->stop(stop_definition(instance.instance), cap);
  if (stopped) {
    log::info(kReconcilerTarget, fmt::format("Successfully stopped service: {}", instance.name));
    co_return true;
  }
  log::error(kReconcilerTarget, fmt::format("Failed to stop service {}: {}", instance.name, stopped.error().to_string()));
  co_return false;
}

}  // namespace zorvane::reconciler
