// The stop and restart of a service.
#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <vector>

#include "zorvane/log/log.h"
#include "zorvane/reconciler/controller/controller.h"
#include "zorvane/reconciler/controller/log_targets.h"
#include "zorvane/reconciler/controller/process_termination.h"
#include "zorvane/runtime/task_handle.h"
#include "zorvane/utils/duration.h"

namespace zorvane::reconciler {
using manifest::Service;
using manifest::ServiceType;

namespace {

namespace asio = boost::asio;

// The port recorded in the marker for the manifest's type of service.
std::optional<uint16_t> marker_port(const Service& service, const InstanceMarker& marker) {
  // The manifest's type picks which half of the marker is read, so a marker whose recorded kind
  // differs yields no port even if its other half holds one. On nullopt, stop_unlocked goes
  // straight past its port wait.
  if (service.service_type() == ServiceType::Static) {
    if (marker.static_info) return marker.static_info->port;
    return std::nullopt;
  }
  // A process may be recorded without a port, so this can be empty for a perfectly good marker.
  if (marker.process) return marker.process->port;
  return std::nullopt;
}

}  // namespace

// With a shutdown time-out of 10 s in the manifest, a forced time-out of 30 s gives 10 s and one
// of 3 s gives 3 s: the caller can shorten the service's grace but not lengthen it.
std::chrono::nanoseconds grace_time(const Service& service, std::chrono::nanoseconds forced_timeout) {
  return std::min(service.shutdown_timeout_duration(), forced_timeout);
}

std::chrono::nanoseconds longest_stop(std::chrono::nanoseconds forced_timeout) {
  // These two waits come on top of the grace time whatever its length, so even a forced time-out
  // of zero yields their sum.
  const std::chrono::nanoseconds waits = kKillWait + ServiceController::kPortReleaseWait;
  // A negative time-out counts as zero, which also keeps the result from falling below the fixed
  // waits.
  const std::chrono::nanoseconds grace = std::max(forced_timeout, std::chrono::nanoseconds{0});
  // The limit is tested by subtraction because grace + waits could itself overflow, which is
  // undefined for signed counts. A forced time-out of 30 s gives 35 s plus kKillWait;
  // nanoseconds::max() stays as it is.
  return grace > std::chrono::nanoseconds::max() - waits ? std::chrono::nanoseconds::max() : grace + waits;
}

asio::awaitable<Result<void>> ServiceController::stop(Service service, std::chrono::nanoseconds forced_timeout) {
  // Copied before the service is moved into the task below; the failure callback keeps its own
  // copy, so its error can still name the service.
  const std::string name = service.name;
  const auto failure = [name](std::string message) { return ZorvaneError::service(name, std::move(message)); };
  // The task gets a shared reference to the controller, not a bare this, so the controller
  // outlives a caller that has stopped waiting and dropped its own reference.
  co_return co_await runtime::run_to_end(executor_, stop_task(shared_from_this(), std::move(service), forced_timeout),
                                         "Stop task", failure);
}

asio::awaitable<Result<void>> ServiceController::stop_task(std::shared_ptr<ServiceController> self, Service service,
                                                           std::chrono::nanoseconds forced_timeout) {
  // The lock lives in this coroutine's frame, so it is released only after stop_unlocked has
  // finished. If it can't be had, the error is returned and nothing is signalled.
  ZORVANE_CO_TRY_ASSIGN(ServiceLock lock, co_await self->locks_.lock(service.name));
  co_return co_await self->stop_unlocked(service, forced_timeout);
}

asio::awaitable<Result<ServiceInstance>> ServiceController::restart(Service service, std::chrono::nanoseconds timeout,
                                                                    StartOptions options) {
  const std::string name = service.name;
  const auto failure = [name](std::string message) { return ZorvaneError::service(name, std::move(message)); };
  co_return co_await runtime::run_to_end(
      executor_, restart_task(shared_from_this(), std::move(service), timeout, std::move(options)), "Restart task",
      failure);
}

asio::awaitable<Result<ServiceInstance>> ServiceController::restart_task(std::shared_ptr<ServiceController> self,
                                                                         Service service,
                                                                         std::chrono::nanoseconds timeout,
                                                                         StartOptions options) {
  log::info(kControllerTarget, "Restarting service: " + service.name);
  ZORVANE_CO_TRY_ASSIGN(ServiceLock lock, co_await self->locks_.lock(service.name));
  // Calls stop_unlocked, not stop, because this task already holds the name's lock and stop would
  // queue for it again. A failed stop ends the restart here with that error, so no second instance
  // is started beside one that may still run or on a port that is still held.
  ZORVANE_CO_TRY(co_await self->stop_unlocked(service, timeout));
  // Ownership of the lock passes on to the start without a release in between, so no other start
  // or stop of this name can slip in after the stop.
  std::optional<ServiceLock> held(std::move(lock));
  co_return co_await self->join_start(std::move(service), std::move(options), std::move(held));
}

// The caller must hold the name's lock. The marker decides the way: with one, the recorded process
// or static server is ended and the marker removed; without one, the manifest's port is the only
// lead to what should be stopped.
asio::awaitable<Result<void>> ServiceController::stop_unlocked(const Service& service,
                                                               std::chrono::nanoseconds forced_timeout) {
  const std::string& name = service.name;
  log::info(kControllerTarget, "Stopping service: " + name);
  // A marker that can't be loaded is an error and ends the stop before any signal; only a
  // successful load that finds none leads to the port check.
  ZORVANE_CO_TRY_ASSIGN(const std::optional<InstanceMarker> marker, co_await instance_store_->load(name));
  const std::chrono::nanoseconds grace = grace_time(service, forced_timeout);

  if (!marker) {
    log::warn(kControllerTarget,
              fmt::format("Instance marker not found for service '{}'. Attempting graceful stop via port check.", name));
    // The manifest has to supply the port here, since no marker recorded the one in use.
    const std::optional<uint16_t> port = service_port(service);
    if (!port) {
      log::warn(kControllerTarget, fmt::format("Service '{}' has no port and no marker. Assuming already stopped.", name));
      co_return ok();
    }
    // A failed ownership check is returned as an error and not taken for a free port, which would
    // report a stop that never happened.
    ZORVANE_CO_TRY_ASSIGN(const std::optional<uint32_t> owner, check_port_ownership(system_, *port));
    if (!owner) {
      log::info(kControllerTarget, fmt::format("Port {} not in use. Service '{}' appears already stopped.", *port, name));
      co_return ok();
    }
    log::info(kControllerTarget, fmt::format("Port {} is owned by PID {}. Stopping process for service '{}'", *port, *owner, name));
    // This process owns the port when the service's static server runs here
    // without a marker; that server is ended, and this process is never
    // signalled (the signal guard refuses it).
    bool served_here = false;
    // The table is asked by name, so this process owning the port is not enough: a server
    // registered under another name is left running and served_here stays false.
    if (*owner == system_.self_pid()) {
      ZORVANE_CO_TRY_ASSIGN(served_here, co_await shut_down_static_server(name));
    }
    if (!served_here) {
      // Marked before the signal goes out, because the reaper may see the process end while
      // stop_process is still waiting, and would then record the end as unexpected.
      exits_->expect(name, *owner);
      ZORVANE_CO_TRY(co_await stop_process(system_, name, *owner, grace, pacer_));
    }
    ZORVANE_CO_TRY(co_await wait_for_port_release(system_, *port, kPortReleaseWait, pacer_));
    log::info(kControllerTarget, fmt::format("Service '{}' stopped successfully (no marker)", name));
    co_return ok();
  }

  // Taken from the marker because the manifest may have changed since the start: if the marker
  // says 8080 and the manifest now 9090, the port to see released is 8080.
  const std::optional<uint16_t> port = marker_port(service, *marker);
  log::debug(kControllerTarget, fmt::format("Stopping service '{}' with timeout: service={}, forced={}, effective={}", name,
                                  format_duration(service.shutdown_timeout_duration()),
                                  format_duration(forced_timeout), format_duration(grace)));
  if (const auto* config = service.config.static_config()) {
    log::info(kControllerTarget, fmt::format("Shutting down static service '{}' on port {}", name, config->port));
    // A missing table entry is only warned about. The stop goes on to the port wait and the
    // marker's removal, so repeating a stop that kept its marker can still complete.
    ZORVANE_CO_TRY_ASSIGN(const bool had_server, co_await shut_down_static_server(name));
    if (!had_server) {
      log::warn(kControllerTarget,
                fmt::format("No static server handle found for service '{}' (may have already been stopped)", name));
    }
  } else if (marker->process) {
    exits_->expect(name, marker->process->pid);
    // An error returns from here with the marker still in place, so the process stays on record
    // and a later stop can find its pid again.
    ZORVANE_CO_TRY(co_await stop_process(system_, name, marker->process->pid, grace, pacer_));
  }

  if (port) {
    // The result is kept instead of returned at once, because what happens to the marker on
    // failure depends on the type of service.
    Result<void> released = co_await wait_for_port_release(system_, *port, kPortReleaseWait, pacer_);
    if (!released) {
      const std::string why = fmt::format("Port {} not released after stop: {}.", *port, released.error().to_string());
      // A static marker stays: its port is held, so discovery keeps it and a
      // later stop starts again from it.
      if (service.config.static_config()) co_return ZorvaneError::service(name, why + " Marker preserved for retry.");
      // The process group has ended: a marker of a process that is gone is
      // only removed by the next discovery. Another process holds the port.
      ZORVANE_CO_TRY(co_await instance_store_->remove(name));
      // Still a failure although the process is gone: a restart must not go on to start while the
      // port is held.
      co_return ZorvaneError::service(name, why + " The service's process group has ended and its marker is removed.");
    }
    log::debug(kControllerTarget, fmt::format("Port {} successfully released for service '{}'", *port, name));
  }
  // The marker goes last. Removed any earlier, a failure in the steps above would leave a running
  // instance without a record.
  ZORVANE_CO_TRY(co_await instance_store_->remove(name));
  log::info(kControllerTarget, fmt::format("Service '{}' stopped successfully", name));
  co_return ok();
}

namespace {

// Whether `pid` is a process of ours that has not ended: a watched pid is
// our child until its reaper has seen it end, so it names no other process.
bool still_runs(platform::System& system, uint32_t pid) {
  const std::optional<platform::ProcessEntry> entry = system.process(pid);
  // A zombie still has a process entry but has already ended, so an entry alone does not count as
  // running.
  return entry && !entry->zombie();
}

}  // namespace

asio::awaitable<std::vector<std::string>> ServiceController::running_services() {
  // The set gives each name once and in sorted order, even when a name has both a watched process
  // and a static server.
  std::set<std::string> names;
  for (const auto& [name, pid] : exits_->watched()) {
    if (still_runs(system_, pid)) names.insert(name);
  }
  Result<std::vector<std::string>> served = co_await static_servers_->names();
  if (served) names.insert(served->begin(), served->end());
  co_return std::vector<std::string>(names.begin(), names.end());
}

asio::awaitable<std::size_t> ServiceController::stop_unrecorded(std::chrono::nanoseconds grace) {
  std::size_t ended = 0;
  const auto unrecorded = [this](const std::string& name) -> asio::awaitable<std::optional<InstanceMarker>> {
    const Result<std::optional<InstanceMarker>> marker = co_await instance_store_->load(name);
    co_return marker ? marker.value() : std::nullopt;
  };
  for (const auto& [name, pid] : exits_->watched()) {
    Result<ServiceLock> lock = co_await locks_.lock(name);
    // Asked only once the lock is held: while this waited for it, another stop of the same name
    // may have ended the process. A name whose lock can't be had is passed over.
    if (!lock || !still_runs(system_, pid)) continue;
    const std::optional<InstanceMarker> marker = co_await unrecorded(name);
    // The pid must match, not just the name. If 4100 is watched and the marker records 4200, the
    // marker belongs to another instance and 4100 is still ended.
    if (marker && marker->process && marker->process->pid == pid) continue;
    log::warn(kControllerTarget, fmt::format("Stopping service '{}' that no instance marker records", name));
    exits_->expect(name, pid);
    const Result<void> stopped = co_await stop_process(system_, name, pid, grace, pacer_);
    // A failure is logged and the loop continues, so one stubborn process does not keep the others
    // from being stopped.
    if (!stopped) log::error(kControllerTarget, fmt::format("Failed to stop service {}: {}", name, stopped.error().to_string()));
    ++ended;
  }
  Result<std::vector<std::string>> served = co_await static_servers_->names();
  for (const std::string& name : served ? *served : std::vector<std::string>{}) {
    Result<ServiceLock> lock = co_await locks_.lock(name);
    if (!lock) continue;
    const std::optional<InstanceMarker> marker = co_await unrecorded(name);
    // A static marker is enough to spare the server, as there is no pid to compare; a process
    // marker under the same name does not protect it.
    if (marker && marker->is_static()) continue;
    log::warn(kControllerTarget, fmt::format("Stopping service '{}' that no instance marker records", name));
    (void)co_await shut_down_static_server(name);
    ++ended;
  }
  co_return ended;
}

asio::awaitable<Result<bool>> ServiceController::shut_down_static_server(const std::string& name) {
  // Taking the entry out first makes this call the handle's sole owner, so a repeated shutdown of
  // the name finds nothing and returns false.
  ZORVANE_CO_TRY_ASSIGN(std::optional<StaticServerHandle> entry, co_await static_servers_->remove(name));
  if (!entry) co_return false;
  // An undelivered signal is no reason to stop here: the task is still joined below, which tells
  // how it ended.
  if (!entry->shutdown.send()) {
    log::warn(kControllerTarget, fmt::format("Failed to send shutdown signal to static server '{}' (server may have already exited)",
                                   name));
  }
  // The wait is bounded so that connections still open cannot hold up the stop, and with it the
  // name's lock, indefinitely.
  const runtime::JoinResult<void> joined = co_await entry->task.join(kStaticShutdownWait);
  switch (joined.status) {
    case runtime::JoinStatus::Completed:
      log::debug(kControllerTarget, fmt::format("Static server '{}' shut down cleanly", name));
      break;
    case runtime::JoinStatus::Panicked:
      log::warn(kControllerTarget, fmt::format("Static server '{}' task panicked: {}", name, joined.panic));
      break;
    case runtime::JoinStatus::Aborted:
      log::warn(kControllerTarget, fmt::format("Static server '{}' task panicked: {}", name, "task was cancelled"));
      break;
    case runtime::JoinStatus::NotFinished:
      // Let go, not aborted: it ends by itself once its connections have.
      log::warn(kControllerTarget, fmt::format("Static server '{}' shutdown timed out after {}", name,
                                     format_duration(kStaticShutdownWait)));
      break;
  }
  // True means that the table had an entry, not that the server has ended: a time-out gives true
  // as well. stop_unlocked relies on its port wait to notice a server that still holds its port.
  co_return true;
}

}  // namespace zorvane::reconciler
