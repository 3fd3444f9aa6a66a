// The views of services and of the reconciler, the log lines of a service,
// and the health check on request. Every view is built afresh from the
// active manifest and the markers; none starts or stops anything.
#include <cerrno>
#include <deque>
#include <fstream>
#include <system_error>

#include "zorvane/reconciler/loop/reconciler_internal.h"
#include "zorvane/reconciler/loop/restart_backoff.h"
#include "zorvane/runtime/run_blocking.h"
#include "zorvane/runtime/saturating_time.h"

namespace zorvane::reconciler {

using manifest::Manifest;
using manifest::RestartConfig;
using manifest::Service;

namespace fs = std::filesystem;

namespace {
// Applied to stdout and stderr each, so a request that names no count gets up to 200 entries.
constexpr std::size_t kDefaultLogLines = 100;

// The last `n` lines of a log file, or none when it does not exist. The line
// end ("\n", or "\r\n") is not part of a line.
Result<std::optional<std::vector<std::string>>> tail_lines(const fs::path& path, std::size_t n) {
  std::error_code ec;
  (void)fs::status(path, ec);
  // A path that can't be examined, say below a directory that may not be searched, is answered
  // like a missing file: none, not an error. A file that is there but empty gives an empty vector
  // instead.
  if (ec || !fs::exists(path, ec)) return std::optional<std::vector<std::string>>();
  std::ifstream in(path, std::ios::binary);
  // Opening a stream need not leave an errno behind. EIO stands in for 0, which as an error code
  // would read as success.
  if (!in) return ZorvaneError::io(std::error_code(errno ? errno : EIO, std::generic_category()));
  std::deque<std::string> kept;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Must come before the size test: with n == 0 an empty deque already has "n" lines, and
    // pop_front() on it is undefined. The file is still read to its end, so a read error is
    // reported for 0 lines too.
    if (n == 0) continue;
    if (kept.size() == n) kept.pop_front();
    kept.push_back(std::move(line));
  }
  // The loop ends in the same way at the end of the file and on a read error; only badbit tells
  // the second, since failbit is also set by a normal end.
  if (in.bad()) return ZorvaneError::io(std::error_code(EIO, std::generic_category()));
  return std::optional<std::vector<std::string>>(std::vector<std::string>(kept.begin(), kept.end()));
}

// A failed service whose restarts are used up has no restart due.
void without_due_restart(ServiceStatus& status, const RestartConfig& policy) {
  // Only the due time goes; the rest of the restart record stays in the view.
  if (restarts_used_up(policy, status.restart)) status.restart.next_eligible.reset();
}

// Tallies states straight into the status it refers to, which must outlive it. A service on its
// way down has no counter of its own here and goes with the stopped ones.
struct Counts {
  ReconcilerStatus& status;
  void add(ServiceState state) {
    switch (state) {
      case ServiceState::Running: ++status.services_running; break;
      case ServiceState::Stopped:
      case ServiceState::Stopping: ++status.services_stopped; break;
      case ServiceState::Failed: ++status.services_failed; break;
      case ServiceState::Starting: ++status.services_starting; break;
    }
  }
};
}  // namespace

// The base of the views of a service without an instance: all but state and port stay at their
// defaults, and the callers lay what is remembered over it.
ServiceStatus Reconciler::stopped_status(const Service& service) {
  ServiceStatus status;
  status.state = ServiceState::Stopped;
  status.port = service_port(service);
  return status;
}

// Looks at no memory and takes no lock, so a failure or a start in flight does not show in it.
ServiceInstance Reconciler::stopped_view(const Service& service) {
  ServiceInstance view;
  view.service = service;
  view.status = stopped_status(service);
  return view;
}

// died_at is empty after a restart that left the service down (record_start_outcome resets it),
// and the view then has no stop time. Without a carried record the status keeps the restart it
// had.
void Reconciler::mark_died(ServiceStatus& status, const Memory& memory) {
  status.state = ServiceState::Failed;
  status.error_message = memory.died_reason;
  status.stopped_at = memory.died_at;
  if (memory.died) status.restart = *memory.died;
}

// Takes no lock itself: whoever passes a reference into memory_ has to hold state_mu_ or hand in a
// copy.
ServiceInstance Reconciler::died_view(const Service& service, const Memory& memory) {
  ServiceInstance view = stopped_view(service);
  mark_died(view.status, memory);
  without_due_restart(view.status, service.restart);
  return view;
}

// The first match wins: a start in flight, a stop on request, a death, failed starts, and else
// plain Stopped. get_status counts by this same function, so its numbers and the views agree for
// services without a marker.
ServiceStatus Reconciler::absent_status(const std::string& name, const Service& service) const {
  ServiceStatus status = stopped_status(service);
  // Held to the end: `memory` refers into the map, and stopped_ has to be read in the same state
  // as memory_.
  std::lock_guard lock(state_mu_);
  auto it = memory_.find(name);
  if (it == memory_.end()) return status;
  const Memory& memory = it->second;
  // Asked before stopped_: a start on request clears the stop mark only once it has succeeded, and
  // until then the service would show as Stopped while it is coming up.
  if (memory.in_flight) {
    // From the decision to start (the download and the unpacking included)
    // until it runs or fails.
    status.state = ServiceState::Starting;
    return status;
  }
  // A service stopped on request shows as Stopped even if a death or a failed start is still
  // remembered for it.
  if (stopped_.contains(name)) return status;
  // What is remembered counts only for the definition it happened to. Once the manifest changes
  // the service, the hashes differ and the old failure no longer shows.
  const std::string hash = service.calculate_runtime_hash();
  if (memory.died && memory.died_hash == hash) {
    mark_died(status, memory);
    without_due_restart(status, service.restart);
    return status;
  }
  // Only the message is passed on; the time of the next attempt, kept in next_start_at, is not
  // part of this status.
  if (memory.start_failures > 0 && memory.start_hash == hash) {
    status.state = ServiceState::Failed;
    status.error_message = memory.start_error;
  }
  return status;
}

ServiceInstance Reconciler::absent_view(const std::string& name, const Service& service) const {
  ServiceInstance view;
  view.service = service;
  view.status = absent_status(name, service);
  return view;
}

// A marker can outlive its process. This lays the recorded end over a status built from the
// marker, and leaves the marker itself alone. A status that is not Running, or has no pid, is not
// touched.
void Reconciler::apply_exit(const std::string& name, ServiceStatus& status) const {
  if (!status.pid || status.state != ServiceState::Running) return;
  // Looked up by name and pid together, so the end of an earlier process does not fail its
  // successor: an exit of pid 4001 leaves a marker with pid 4005 Running.
  const std::optional<ProcessExit> exit = controller_->exits()->find(name, *status.pid);
  if (!exit) return;
  status.state = ServiceState::Failed;
  status.error_message = describe_exit(*exit);
  status.stopped_at = exit->at;
  // No process is left: none to name and none to check.
  status.pid.reset();
  status.health = HealthInfo{};
  // The restart policy comes from the active manifest. Without one, or for a service it does not
  // name, next_eligible stays as the marker had it.
  if (const std::shared_ptr<const Manifest> manifest = manifest_snapshot()) {
    if (auto it = manifest->services.find(name); it != manifest->services.end()) {
      without_due_restart(status, it->second.restart);
    }
  }
}

// Goes by the name in the view's definition, so callers put the manifest's definition in place
// first.
void Reconciler::apply_exit(ServiceInstance& view) const { apply_exit(view.service.name, view.status); }

// A service of the manifest gets a view in any case; only a name outside it can give none. `name`
// is a reference used after suspension points, so the caller keeps it alive until the task is
// done.
asio::awaitable<std::optional<ServiceInstance>> Reconciler::get_service(const std::string& name) {
  // The snapshot is held across the awaits below, which keeps `it` valid even when another
  // manifest is set meanwhile.
  const std::shared_ptr<const Manifest> active = manifest_snapshot();
  if (active) {
    if (auto it = active->services.find(name); it != active->services.end()) {
      const Result<std::optional<InstanceMarker>> marker = co_await store_->load(name);
      if (marker && marker.value()) {
        Result<ServiceInstance> view = co_await discovery_->marker_to_instance(*marker.value());
        if (view) {
          // The marker carries only a rebuilt definition; what the user sees is the one in the
          // manifest.
          view->service = it->second;
          apply_exit(*view);
          co_return std::move(view).value();
        }
      }
      // Reached without a marker, and also when it could not be loaded or converted: the state
      // then comes from what is remembered.
      co_return absent_view(name, it->second);
    }
  }
  const Result<std::optional<InstanceMarker>> marker = co_await store_->load(name);
  if (!marker) {
    log::error(kReconcilerTarget, fmt::format("Failed to load service {}: {}", name, marker.error().to_string()));
    co_return std::nullopt;
  }
  if (!marker.value()) co_return std::nullopt;
  Result<ServiceInstance> view = co_await discovery_->marker_to_instance(*marker.value());
  if (!view) co_return std::nullopt;
  co_return std::move(view).value();
}

// Services of the manifest come first, then the markers it does not name.
asio::awaitable<std::vector<ServiceInstance>> Reconciler::list_services() {
  const MarkerListing markers = co_await current_markers("Failed to load service markers: ");
  const MarkerMap none;
  // A failed listing is read as an empty one, so the manifest's services are still listed, each by
  // what is remembered of it. `markers` has to stay in scope as long as `all` is used.
  const MarkerMap& all = markers ? *markers : none;

  std::vector<ServiceInstance> views;
  const std::shared_ptr<const Manifest> active = manifest_snapshot();
  // With no manifest the markers are all there is to go by; one that can't be converted is logged
  // and left out, as there is no definition to show in its place.
  if (!active) {
    for (const auto& [name, marker] : all) {
      Result<ServiceInstance> view = co_await discovery_->marker_to_instance(marker);
      if (view) {
        views.push_back(std::move(view).value());
      } else {
        log::warn(kReconcilerTarget, fmt::format("Failed to convert marker for {}: {}", name, view.error().to_string()));
      }
    }
    co_return views;
  }
  for (const auto& [key, service] : active->services) {
    auto it = all.find(key);
    if (it == all.end()) {
      views.push_back(absent_view(key, service));
      continue;
    }
    Result<ServiceInstance> view = co_await discovery_->marker_to_instance(it->second);
    if (view) {
      view->service = service;
      apply_exit(*view);
      views.push_back(std::move(view).value());
    } else {
      log::warn(kReconcilerTarget, fmt::format("Failed to convert marker for {}: {}, using Stopped status", key,
                                     view.error().to_string()));
      // Keeps one view for each service of the manifest, whatever its marker is like.
      views.push_back(stopped_view(service));
    }
  }
  for (const auto& [name, marker] : all) {
    // These have their view already and would be listed twice.
    if (active->services.contains(name)) continue;
    Result<ServiceInstance> view = co_await discovery_->marker_to_instance(marker);
    if (view) {
      views.push_back(std::move(view).value());
    } else {
      log::warn(kReconcilerTarget, fmt::format("Failed to convert orphaned marker for {}: {}", name, view.error().to_string()));
    }
  }
  co_return views;
}

asio::awaitable<Result<std::vector<LogEntry>>> Reconciler::list_service_logs(const std::string& name,
                                                                             std::optional<std::size_t> lines) {
  {
    // Scoped so that the snapshot is let go before the first await. get_service takes its own, so
    // the service may be gone from the manifest by then; that is why `view` is tested below.
    const std::shared_ptr<const Manifest> active = manifest_snapshot();
    if (!active) co_return ZorvaneError::manifest("No manifest loaded");
    if (!active->services.contains(name)) co_return ZorvaneError::service(name, "Service not found in manifest");
  }
  const std::optional<ServiceInstance> view = co_await get_service(name);
  std::vector<LogEntry> entries;
  std::optional<fs::path> out;
  std::optional<fs::path> err;
  // The paths are taken as they are: a stream without one adds no lines.
  if (view && view->status.state == ServiceState::Running) {
    out = view->status.stdout_path;
    err = view->status.stderr_path;
  } else {
    // What it wrote last tells why it is down; the launch writes its logs
    // into its working directory. A static service has none.
    log::debug(kReconcilerTarget, fmt::format("Service '{}' not running, reading its last log files", name));
    const fs::path dir = config_.data_dir / "services" / name;
    // A path the view still names goes before the default one, for each stream on its own.
    out = view && view->status.stdout_path ? *view->status.stdout_path : dir / "stdout.log";
    err = view && view->status.stderr_path ? *view->status.stderr_path : dir / "stderr.log";
  }
  const std::size_t n = lines.value_or(kDefaultLogLines);
  // Captures copies, so the callable depends on nothing in this coroutine's frame. A missing file
  // leaves its half empty, but a read error in either file fails the whole request.
  auto read_both = [out, err, n]() -> Result<std::pair<std::vector<std::string>, std::vector<std::string>>> {
    std::pair<std::vector<std::string>, std::vector<std::string>> both;
    if (out) {
      ZORVANE_TRY_ASSIGN(auto kept, tail_lines(*out, n));
      if (kept) both.first = std::move(*kept);
    }
    if (err) {
      ZORVANE_TRY_ASSIGN(auto kept, tail_lines(*err, n));
      if (kept) both.second = std::move(*kept);
    }
    return both;
  };
  ZORVANE_CO_TRY_ASSIGN(auto both, co_await runtime::run_blocking(read_both));
  // One time for all entries, that of the reading: the lines are not searched for a time of their
  // own. They are not interleaved either; all of stdout comes before stderr.
  const Timestamp stamp = now();
  entries.reserve(both.first.size() + both.second.size());
  for (std::string& line : both.first) entries.push_back(LogEntry{stamp, "info", std::move(line), LogSource::Stdout});
  for (std::string& line : both.second) {
    entries.push_back(LogEntry{stamp, "error", std::move(line), LogSource::Stderr});
  }
  co_return entries;
}

asio::awaitable<Result<HealthInfo>> Reconciler::check_health_service(const std::string& name) {
  // A copy, so the manifest need not be held while the check runs.
  Service service;
  {
    const std::shared_ptr<const Manifest> active = manifest_snapshot();
    if (!active) co_return ZorvaneError::service_not_found(name);
    auto it = active->services.find(name);
    if (it == active->services.end()) co_return ZorvaneError::service_not_found(name);
    service = it->second;
  }
  const std::optional<ServiceInstance> view = co_await get_service(name);
  // A marker whose process has a recorded end is refused here too, since apply_exit has turned its
  // state to Failed.
  if (!view || view->status.state != ServiceState::Running) {
    co_return ZorvaneError::service(name, "Service is not running");
  }
  // An unhealthy answer is a value and is saved like a healthy one. Only a check that could not
  // give an answer returns here, and then nothing is saved.
  ZORVANE_CO_TRY_ASSIGN(HealthInfo health, co_await health_->check(*view, service.health_check));
  (void)co_await save_health(name, service, *view, health);
  // The answer is given even when saving it failed.
  co_return health;
}

asio::awaitable<ReconcilerStatus> Reconciler::get_status() {
  const MarkerListing markers = co_await current_markers("Failed to load service markers for status: ");
  const MarkerMap none;
  const MarkerMap& all = markers ? *markers : none;

  ReconcilerStatus status;
  Counts counts{status};
  // The states the views give, from the same inputs, without building them.
  auto count_marker = [&](const std::string& name, const InstanceMarker& marker) {
    // A marker with no instance behind it is counted as stopped before any status is built from
    // it.
    if (!has_instance(marker)) {
      ++status.services_stopped;
      return;
    }
    ServiceStatus from_marker = ServiceStatus::from_marker(marker);
    apply_exit(name, from_marker);
    counts.add(from_marker.state);
  };
  const std::shared_ptr<const Manifest> manifest = manifest_snapshot();
  if (manifest) {
    for (const auto& [key, service] : manifest->services) {
      auto it = all.find(key);
      if (it == all.end()) {
        counts.add(absent_status(key, service).state);
      } else {
        count_marker(key, it->second);
      }
    }
    // Markers outside the manifest add to the total: three services in the manifest and one orphan
    // make 4.
    std::uint64_t others = 0;
    for (const auto& [name, marker] : all) {
      if (manifest->services.contains(name)) continue;
      ++others;
      count_marker(name, marker);
    }
    status.services_total = manifest->services.size() + others;
    status.manifest_version = manifest->version;
  } else {
    for (const auto& [name, marker] : all) count_marker(name, marker);
    status.services_total = all.size();
  }
  status.last_reconciliation_at = last_reconcile_started_at();
  if (status.last_reconciliation_at) {
    // Left out when there was no pass yet, or when the sum lies beyond what a timestamp can be
    // stored as.
    const Timestamp next = runtime::add(*status.last_reconciliation_at, interval_);
    if (next <= kLatestStorableTimestamp) status.next_reconciliation_at = next;
  }
  const bool running = co_await is_running();
  status.status = running ? ReconcilerStatusEnum::Running : ReconcilerStatusEnum::Stopped;
  co_return status;
}

// Tries the store's fresh listing before it asks for a new one. A failure is logged under the
// caller's text and gives null, which is not an empty map: callers test it before they
// dereference. `failure` is a view kept across an await, so its text has to live that long, as the
// callers' literals do.
asio::awaitable<MarkerListing> Reconciler::current_markers(std::string_view failure) {
  if (MarkerListing fresh = store_->fresh_listing()) co_return fresh;
  Result<MarkerListing> listing = co_await store_->list_markers(true);
  if (listing) co_return listing.value();
  log::error(kReconcilerTarget, fmt::format("{}{}", failure, listing.error().to_string()));
  co_return nullptr;
}

}  // namespace zorvane::reconciler
