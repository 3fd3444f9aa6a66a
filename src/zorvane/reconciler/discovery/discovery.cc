// The discovery pass, adoption and the instance view of a marker.
#include "zorvane/reconciler/discovery/discovery.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "zorvane/log/log.h"
#include "zorvane/runtime/for_each_bounded.h"
#include "zorvane/runtime/run_blocking.h"
#include "zorvane/text.h"

namespace zorvane::reconciler {
namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "zorvane::reconciler::discovery";

// Some(8080) or None.
template <class T>
std::string optional_text(const std::optional<T>& value) {
  return value ? fmt::format("Some({})", *value) : std::string("None");
}

}  // namespace

Result<ServiceInstance> instance_from_marker(const InstanceMarker& marker, std::string source) {
  ServiceConfig config;
  if (marker.service_type == "binary" && marker.process) {
    const ProcessInfo& process = *marker.process;
    ServiceConfig::Binary binary;
    binary.port = process.port;
    binary.binary = display_path(process.binary_path);
    binary.env = process.env;
    binary.args = process.args;
    config.value = std::move(binary);
  } else if (marker.static_info) {
    ServiceConfig::Static content;
    content.port = marker.static_info->port;
    content.root_path = marker.static_info->root_path;
    content.index_file = "index.html";
    content.spa_mode = false;
    config.value = std::move(content);
  } else {
    return ZorvaneError::service(marker.service_name, "Static service missing static info");
  }

  ServiceInstance instance;
  Service& service = instance.service;
  service.name = marker.service_name;
  service.label = marker.service_name;
  service.source = std::move(source);
  service.health_check = HealthCheckConfig{};
  service.restart = RestartConfig{};
  service.shutdown_timeout = "5s";
  service.config = std::move(config);
  instance.status = ServiceStatus::from_marker(marker);
  return instance;
}

InstanceDiscovery::InstanceDiscovery(std::shared_ptr<InstanceStore> store, std::shared_ptr<CleanupControl> control,
                                     std::filesystem::path cache_dir, platform::System& system,
                                     std::function<Timestamp()> clock)
    : shared_(std::make_shared<Shared>(std::move(store), std::move(control), std::move(cache_dir), system)),
      system_(system),
      clock_(std::move(clock)) {}

// g++ 12 takes Asio's recycled coroutine frames (aligned_alloc, released by
// the frame's own operator delete) for a mismatched allocation here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<Result<ServiceInstance>> InstanceDiscovery::marker_to_instance(const InstanceMarker& marker) {
  co_return instance_from_marker(marker, "recovered");
}

InstanceDiscovery::AdoptedKey InstanceDiscovery::adopted_key(const InstanceMarker& marker) {
  return AdoptedKey{marker.process ? marker.process->pid : 0, marker.created_at};
}

Result<ServiceInstance> InstanceDiscovery::adopt(const InstanceMarker& marker, const Snapshot& snapshot, bool known) {
  const log::Level level = known ? log::Level::Debug : log::Level::Info;
  const bool logged = log::enabled(level);
  if (logged) log::emit(level, kTarget, fmt::format("Adopting service: {}", marker.service_name));
  ZORVANE_TRY_ASSIGN(const bool live, verify(marker, snapshot));
  if (!live) return ZorvaneError::service(marker.service_name, "Instance is no longer valid for adoption");
  ZORVANE_TRY_ASSIGN(ServiceInstance instance, instance_from_marker(marker, ""));
  // The health schedule carries over: only a marker without one is due at
  // once (the default delay, "0s").
  HealthInfo& health = instance.status.health;
  if (!health.next_check) {
    const auto delay = HealthCheckConfig{}.delay_duration().value_or(std::chrono::nanoseconds(0));
    health.next_check = clock_() + delay;
  }
  if (logged) {
    log::emit(level, kTarget,
              fmt::format("Successfully adopted service '{}' (PID: {}, Port: {})", marker.service_name,
                          optional_text(instance.status.pid), optional_text(instance.status.port)));
  }
  shared_->control->adopted(marker);
  return instance;
}

asio::awaitable<Result<ServiceInstance>> InstanceDiscovery::adopt_process(const InstanceMarker& marker) {
  const Snapshot snapshot = co_await take_snapshot_for(marker);
  co_return adopt(marker, snapshot);
}

asio::awaitable<Result<InstanceMap>> InstanceDiscovery::discover_all() {
  log::info(kTarget, "Starting instance discovery...");
  auto list = [store = shared_->store] { return store->list_markers_blocking(false); };
  Result<MarkerListing> listing = co_await runtime::run_blocking(list);
  if (!listing) co_return std::move(listing).error();
  const MarkerMap& markers = **listing;
  log::info(kTarget, fmt::format("Found {} instance markers to verify", markers.size()));

  // Names in order, so that a pass logs and cleans up the same way each time.
  std::vector<const MarkerMap::value_type*> entries;
  entries.reserve(markers.size());
  Needs needs;
  for (const auto& entry : markers) {
    entries.push_back(&entry);
    needs.add(entry.second);
  }
  std::sort(entries.begin(), entries.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
  {
    std::lock_guard lock(shared_->identity_mu);
    std::erase_if(shared_->signal_targets, [&needs](const auto& e) { return !needs.pids.contains(e.first); });
  }
  std::map<std::string, AdoptedKey, std::less<>> adopted_before;
  {
    std::lock_guard lock(adopted_mu_);
    adopted_before = adopted_;
  }
  const Snapshot snapshot = co_await take_snapshot(needs, true);

  InstanceMap instances;
  std::vector<const MarkerMap::value_type*> dead;
  for (const auto* entry : entries) {
    const std::string& name = entry->first;
    log::debug(kTarget, fmt::format("Verifying instance marker for service: {}", name));
    const Result<bool> live = verify(entry->second, snapshot);
    if (!live) {
      log::error(kTarget, fmt::format("Error verifying service '{}': {}", name, live.error().to_string()));
      dead.push_back(entry);
    } else if (*live) {
      const auto before = adopted_before.find(name);
      const bool known = before != adopted_before.end() && before->second == adopted_key(entry->second);
      const log::Level level = known ? log::Level::Debug : log::Level::Info;
      const bool logged = log::enabled(level);
      if (logged) log::emit(level, kTarget, fmt::format("Service '{}' is still running, adopting process", name));
      Result<ServiceInstance> adopted = adopt(entry->second, snapshot, known);
      if (adopted) {
        instances.insert_or_assign(name, std::move(adopted).value());
        if (logged) log::emit(level, kTarget, fmt::format("Successfully adopted service: {}", name));
      } else {
        log::error(kTarget, fmt::format("Failed to adopt service '{}': {}", name, adopted.error().to_string()));
        dead.push_back(entry);
      }
    } else {
      log::warn(kTarget, fmt::format("Service '{}' is no longer running", name));
      dead.push_back(entry);
    }
  }

  // Side by side: a dead group that ignores SIGTERM holds its clean-up for
  // its whole grace time, and a pass has a deadline.
  auto clean_up = [this](const MarkerMap::value_type* entry) -> asio::awaitable<bool> {
    const std::string name = entry->first;
    std::optional<InstanceMarker> judged = entry->second;
    const Result<void> cleaned = co_await cleanup_dead(name, std::move(judged));
    if (!cleaned) {
      log::error(kTarget, fmt::format("Failed to cleanup dead service '{}': {}", name, cleaned.error().to_string()));
    }
    co_return cleaned.ok();
  };
  {
    std::map<std::string, AdoptedKey, std::less<>> adopted;
    for (const auto* entry : entries) {
      if (instances.contains(entry->first)) adopted.emplace(entry->first, adopted_key(entry->second));
    }
    std::lock_guard lock(adopted_mu_);
    adopted_ = std::move(adopted);
  }
  (void)co_await runtime::for_each_bounded(std::move(dead), kMaxConcurrentCleanups, clean_up);

  log::info(kTarget, fmt::format("Instance discovery complete. Found {} running instances", instances.size()));
  co_return instances;
}
#pragma GCC diagnostic pop

}  // namespace zorvane::reconciler
