// The views of services and of the reconciler, the log lines of a service,
// and the health check on request. Every view is built afresh from the
// active manifest and the markers; none starts or stops anything.
#include <fmt/format.h>

#include <cerrno>
#include <deque>
#include <fstream>
#include <system_error>

#include "zorvane/log/log.h"
#include "zorvane/reconciler/loop/reconciler.h"
#include "zorvane/runtime/run_blocking.h"
#include "zorvane/runtime/saturating_time.h"

namespace zorvane::reconciler {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {
constexpr std::string_view kTarget = "zorvane::reconciler::reconciler";
constexpr std::size_t kDefaultLogLines = 100;

// The last `n` lines of a log file, or none when it does not exist. The line
// end ("\n", or "\r\n") is not part of a line.
Result<std::optional<std::vector<std::string>>> tail_lines(const fs::path& path, std::size_t n) {
  std::error_code ec;
  (void)fs::status(path, ec);
  if (ec || !fs::exists(path, ec)) return std::optional<std::vector<std::string>>();
  std::ifstream in(path, std::ios::binary);
  if (!in) return ZorvaneError::io(std::error_code(errno ? errno : EIO, std::generic_category()));
  std::deque<std::string> kept;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (n == 0) continue;
    if (kept.size() == n) kept.pop_front();
    kept.push_back(std::move(line));
  }
  if (in.bad()) return ZorvaneError::io(std::error_code(EIO, std::generic_category()));
  return std::optional<std::vector<std::string>>(std::vector<std::string>(kept.begin(), kept.end()));
}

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

// g++ 12 takes Asio's recycled coroutine frames (aligned_alloc, released by
// the frame's own operator delete) for a mismatched allocation here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

ServiceInstance Reconciler::stopped_view(const Service& service) {
  ServiceInstance view;
  view.service = service;
  view.status.state = ServiceState::Stopped;
  view.status.port = service_port(service);
  return view;
}

ServiceInstance Reconciler::died_view(const Service& service, const Memory& memory) {
  ServiceInstance view = stopped_view(service);
  view.status.state = ServiceState::Failed;
  view.status.error_message = memory.died_reason;
  view.status.stopped_at = memory.died_at;
  if (memory.died) view.status.restart = *memory.died;
  return view;
}

ServiceInstance Reconciler::absent_view(const std::string& name, const Service& service) const {
  std::lock_guard lock(state_mu_);
  auto it = memory_.find(name);
  if (it == memory_.end()) return stopped_view(service);
  const Memory& memory = it->second;
  if (memory.in_flight) {
    // From the decision to start (the download and the unpacking included)
    // until it runs or fails.
    ServiceInstance view = stopped_view(service);
    view.status.state = ServiceState::Starting;
    return view;
  }
  if (stopped_.contains(name)) return stopped_view(service);
  const std::string hash = service.calculate_runtime_hash();
  if (memory.died && memory.died_hash == hash) return died_view(service, memory);
  if (memory.start_failures > 0 && memory.start_hash == hash) {
    ServiceInstance view = stopped_view(service);
    view.status.state = ServiceState::Failed;
    view.status.error_message = memory.start_error;
    return view;
  }
  return stopped_view(service);
}

void Reconciler::apply_exit(ServiceInstance& view) const {
  if (!view.status.pid || view.status.state != ServiceState::Running) return;
  const std::optional<ProcessExit> exit = controller_->exits()->find(view.service.name, *view.status.pid);
  if (!exit) return;
  view.status.state = ServiceState::Failed;
  view.status.error_message = describe_exit(*exit);
  view.status.stopped_at = exit->at;
}

asio::awaitable<std::optional<ServiceInstance>> Reconciler::get_service(const std::string& name) {
  Result<runtime::AsyncRwLock::ReadGuard> manifest_guard = co_await manifest_lock_.read();
  if (!manifest_guard) co_return std::nullopt;  // only a cancellation of the caller
  if (active_manifest_) {
    if (auto it = active_manifest_->services.find(name); it != active_manifest_->services.end()) {
      const Result<std::optional<InstanceMarker>> marker = co_await store_->load(name);
      if (marker && marker.value()) {
        Result<ServiceInstance> view = co_await discovery_->marker_to_instance(*marker.value());
        if (view) {
          view->service = it->second;
          apply_exit(*view);
          co_return std::move(view).value();
        }
      }
      co_return absent_view(name, it->second);
    }
  }
  const Result<std::optional<InstanceMarker>> marker = co_await store_->load(name);
  if (!marker) {
    log::error(kTarget, fmt::format("Failed to load service {}: {}", name, marker.error().to_string()));
    co_return std::nullopt;
  }
  if (!marker.value()) co_return std::nullopt;
  Result<ServiceInstance> view = co_await discovery_->marker_to_instance(*marker.value());
  if (!view) co_return std::nullopt;
  co_return std::move(view).value();
}

asio::awaitable<std::vector<ServiceInstance>> Reconciler::list_services() {
  Result<MarkerListing> listing = co_await store_->load_all_internal(true);
  MarkerListing markers;
  if (listing) {
    markers = listing.value();
  } else {
    log::error(kTarget, fmt::format("Failed to load service markers: {}", listing.error().to_string()));
  }
  const MarkerMap none;
  const MarkerMap& all = markers ? *markers : none;

  std::vector<ServiceInstance> views;
  Result<runtime::AsyncRwLock::ReadGuard> manifest_guard = co_await manifest_lock_.read();
  if (!manifest_guard) co_return views;  // only a cancellation of the caller
  if (!active_manifest_) {
    for (const auto& [name, marker] : all) {
      Result<ServiceInstance> view = co_await discovery_->marker_to_instance(marker);
      if (view) {
        views.push_back(std::move(view).value());
      } else {
        log::warn(kTarget, fmt::format("Failed to convert marker for {}: {}", name, view.error().to_string()));
      }
    }
    co_return views;
  }
  for (const auto& [key, service] : active_manifest_->services) {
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
      log::warn(kTarget, fmt::format("Failed to convert marker for {}: {}, using Stopped status", key,
                                     view.error().to_string()));
      views.push_back(stopped_view(service));
    }
  }
  for (const auto& [name, marker] : all) {
    if (active_manifest_->services.contains(name)) continue;
    Result<ServiceInstance> view = co_await discovery_->marker_to_instance(marker);
    if (view) {
      views.push_back(std::move(view).value());
    } else {
      log::warn(kTarget, fmt::format("Failed to convert orphaned marker for {}: {}", name, view.error().to_string()));
    }
  }
  co_return views;
}

asio::awaitable<Result<std::vector<LogEntry>>> Reconciler::list_service_logs(const std::string& name,
                                                                             std::optional<std::size_t> lines) {
  {
    ZORVANE_CO_TRY_ASSIGN(runtime::AsyncRwLock::ReadGuard manifest_guard, co_await manifest_lock_.read());
    if (!active_manifest_) co_return ZorvaneError::manifest("No manifest loaded");
    if (!active_manifest_->services.contains(name)) {
      co_return ZorvaneError::service(name, "Service not found in manifest");
    }
  }
  const std::optional<ServiceInstance> view = co_await get_service(name);
  std::vector<LogEntry> entries;
  std::optional<fs::path> out;
  std::optional<fs::path> err;
  if (view && view->status.state == ServiceState::Running) {
    out = view->status.stdout_path;
    err = view->status.stderr_path;
  } else {
    // What it wrote last tells why it is down; the launch writes its logs
    // into its working directory. A static service has none.
    log::debug(kTarget, fmt::format("Service '{}' not running, reading its last log files", name));
    const fs::path dir = config_.data_dir / "services" / name;
    out = view && view->status.stdout_path ? *view->status.stdout_path : dir / "stdout.log";
    err = view && view->status.stderr_path ? *view->status.stderr_path : dir / "stderr.log";
  }
  const std::size_t n = lines.value_or(kDefaultLogLines);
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
  const Timestamp stamp = now();
  entries.reserve(both.first.size() + both.second.size());
  for (std::string& line : both.first) entries.push_back(LogEntry{stamp, "info", std::move(line), LogSource::Stdout});
  for (std::string& line : both.second) {
    entries.push_back(LogEntry{stamp, "error", std::move(line), LogSource::Stderr});
  }
  co_return entries;
}

asio::awaitable<Result<HealthInfo>> Reconciler::check_health_service(const std::string& name) {
  Service service;
  {
    ZORVANE_CO_TRY_ASSIGN(runtime::AsyncRwLock::ReadGuard manifest_guard, co_await manifest_lock_.read());
    if (!active_manifest_) co_return ZorvaneError::service_not_found(name);
    auto it = active_manifest_->services.find(name);
    if (it == active_manifest_->services.end()) co_return ZorvaneError::service_not_found(name);
    service = it->second;
  }
  const std::optional<ServiceInstance> view = co_await get_service(name);
  if (!view || view->status.state != ServiceState::Running) {
    co_return ZorvaneError::service(name, "Service is not running");
  }
  ZORVANE_CO_TRY_ASSIGN(HealthInfo health, co_await health_->check(*view, service.health_check));
  (void)co_await save_health(name, service, *view, health);
  co_return health;
}

asio::awaitable<ReconcilerStatus> Reconciler::get_status() {
  Result<MarkerListing> listing = co_await store_->load_all_internal(true);
  MarkerListing markers;
  if (listing) {
    markers = listing.value();
  } else {
    log::error(kTarget, fmt::format("Failed to load service markers for status: {}", listing.error().to_string()));
  }
  const MarkerMap none;
  const MarkerMap& all = markers ? *markers : none;

  ReconcilerStatus status;
  Counts counts{status};
  {
    Result<runtime::AsyncRwLock::ReadGuard> manifest_guard = co_await manifest_lock_.read();
    const Manifest* manifest = manifest_guard && active_manifest_ ? &*active_manifest_ : nullptr;
    auto count_marker = [&](const InstanceMarker& marker) -> asio::awaitable<void> {
      Result<ServiceInstance> view = co_await discovery_->marker_to_instance(marker);
      if (view) {
        apply_exit(*view);
        counts.add(view->status.state);
      } else {
        ++status.services_stopped;
      }
    };
    if (manifest) {
      for (const auto& [key, service] : manifest->services) {
        auto it = all.find(key);
        if (it == all.end()) {
          counts.add(absent_view(key, service).status.state);
        } else {
          co_await count_marker(it->second);
        }
      }
      std::uint64_t others = 0;
      for (const auto& [name, marker] : all) {
        if (manifest->services.contains(name)) continue;
        ++others;
        co_await count_marker(marker);
      }
      status.services_total = manifest->services.size() + others;
      status.manifest_version = manifest->version;
    } else {
      for (const auto& [name, marker] : all) co_await count_marker(marker);
      status.services_total = all.size();
    }
  }
  status.last_reconciliation_at = last_reconcile_started_at();
  if (status.last_reconciliation_at) {
    const Timestamp next = runtime::add(*status.last_reconciliation_at, interval_);
    if (next <= kLatestStorableTimestamp) status.next_reconciliation_at = next;
  }
  const bool running = co_await is_running();
  status.status = running ? ReconcilerStatusEnum::Running : ReconcilerStatusEnum::Stopped;
  co_return status;
}

#pragma GCC diagnostic pop

}  // namespace zorvane::reconciler
