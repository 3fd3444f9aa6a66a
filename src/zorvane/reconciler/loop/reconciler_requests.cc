// Starts and stops of one service on request, and the marks that keep a
// service stopped on request from being started by a pass.
#include "zorvane/reconciler/loop/reconciler_internal.h"

namespace zorvane::reconciler {

using manifest::Manifest;
using manifest::Service;

asio::awaitable<Result<void>> Reconciler::start_service(const std::string& name) {
  // The definition is copied from the published manifest: a start may
  // download for minutes, and neither waits for a pass nor holds one up.
  Service service;
  {
    const std::shared_ptr<const Manifest> active = manifest_snapshot();
    if (!active) co_return ZorvaneError::service_not_found(name);
    auto it = active->services.find(name);
    if (it == active->services.end()) co_return ZorvaneError::service_not_found(name);
    service = it->second;
  }
  const Result<std::optional<InstanceMarker>> marker = co_await store_->load(name);
  if (marker && marker.value() && marker.value()->service_type == "binary" && marker.value()->process) {
    // Signal 0 through the platform's guard: a pid that is not ours to
    // signal (0, 1, this process, its group) counts as not running.
    const auto pid = static_cast<int64_t>(marker.value()->process->pid);
    if (controller_->system().kill(pid, 0).ok()) co_return ZorvaneError::service(name, "Service is already running");
  }
  // The start asks again under the service's lock, where two starts at once
  // cannot both find it down.
  const RestartInfo zeroed;
  ZORVANE_CO_TRY(co_await run_start(service, StartKind::OnRequest, zeroed));
  clear_stopped(name);
  log::info(kReconcilerTarget, fmt::format("Service '{}' started", name));
  co_return ok();
}

asio::awaitable<Result<void>> Reconciler::stop_service(const std::string& name) {
  const std::optional<ServiceInstance> view = co_await get_service(name);
  if (!view) co_return ZorvaneError::service_not_found(name);
  const std::chrono::nanoseconds cap = shutdown_cap();
  mark_stopped(name);
  ZORVANE_CO_TRY(co_await actions_->stop(view->service, cap));
  log::info(kReconcilerTarget, fmt::format("Service '{}' stopped", name));
  co_return ok();
}

}  // namespace zorvane::reconciler
