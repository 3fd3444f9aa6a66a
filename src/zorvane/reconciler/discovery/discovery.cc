// The discovery pass, adoption and the instance view of a marker.
#include "zorvane/reconciler/discovery/discovery.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "zorvane/log/log.h"
#include "zorvane/reconciler/discovery/log_targets.h"
#include "zorvane/runtime/for_each_bounded.h"
#include "zorvane/runtime/run_blocking.h"
#include "zorvane/text.h"

namespace zorvane::reconciler {
using manifest::HealthCheckConfig;
using manifest::RestartConfig;
using manifest::Service;
using manifest::ServiceConfig;

namespace asio = boost::asio;

namespace {

// Some(8080) or None.
template <class T>
std::string optional_text(const std::optional<T>& value) {
  return value ? fmt::format("Some({})", *value) : std::string("None");
}

}  // namespace

// Rebuilds a service from what its marker records and fills the rest with fixed values: the label
// repeats the name, the index file is "index.html" and the shutdown time-out is "5s". A marker of
// type "binary" with process details becomes a Binary service; any other marker with static
// details becomes a Static one, and one with neither is a Service error. The caller supplies the
// source.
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
  instance.marker_runtime_hash = marker.service_runtime_hash;
  return instance;
}

InstanceDiscovery::InstanceDiscovery(std::shared_ptr<InstanceStore> store, std::shared_ptr<CleanupControl> control,
                                     std::filesystem::path cache_dir, platform::System& system,
                                     std::function<Timestamp()> clock)
    : shared_(std::make_shared<Shared>(std::move(store), std::move(control), std::move(cache_dir), system)),
      system_(system),
      clock_(std::move(clock)) {}

// Translates without checking that anything runs. The marker is taken by reference and read when
// the coroutine is awaited, so it must live until then.
asio::awaitable<Result<ServiceInstance>> InstanceDiscovery::marker_to_instance(const InstanceMarker& marker) {
  co_return instance_from_marker(marker, "recovered");
}

// Collects what makes an instance the same one as before. The start time and stamp stand beside
// the pid because the system reuses pids. Health is left out, so a new check result does not make
// an instance look new.
InstanceDiscovery::AdoptedKey InstanceDiscovery::adopted_key(const InstanceMarker& marker) {
  AdoptedKey key;
  key.service_type = marker.service_type;
  key.created_at = marker.created_at;
  if (marker.process) {
    key.pid = marker.process->pid;
    key.port = marker.process->port;
    key.started_at = marker.process->started_at;
    key.start_stamp = marker.process->start_stamp;
  }
  if (marker.static_info) {
    key.port = marker.static_info->port;
    key.extracted_path = marker.static_info->extracted_path;
  }
  return key;
}

// Decides whether an instance adopted earlier can be taken over without reading its process again.
// This needs the same key, a notice of its end that is still in force for a binary, and a health
// check still ahead. Both callers hold adopted_mu_. With a next check at 10:00:05 the answer can
// be true at 10:00:04 but is false at 10:00:05, since a check due now counts as due.
bool InstanceDiscovery::unchanged(const std::string& name, const InstanceMarker& marker, const Verdict& verdict,
                                  Timestamp now) const {
  if (verdict.key != adopted_key(marker)) return false;
  if (marker.is_binary()) {
    const uint32_t pid = marker.process->pid;
    switch (verdict.notice) {
      case EndNotice::Reaper:
        if (!shared_->control->reaped_here(name, pid)) return false;
        break;
      case EndNotice::Watch:
        if (!watches_.armed(name, pid)) return false;
        break;
      case EndNotice::None:
        return false;  // nothing would tell of its end
    }
  } else if (!marker.is_static()) {
    return false;
  }
  // A check due goes to the port: who holds it is looked at again first.
  return marker.health.next_check.has_value() && *marker.health.next_check > now;
}

// Settles how the end of an adopted process will become known. A reaper in this process comes
// first, then a watch already armed, then one the snapshot opened for this pid, which is handed to
// watches_ here. Without any of them the answer is None, and unchanged will have the process read
// again at the next pass.
InstanceDiscovery::EndNotice InstanceDiscovery::end_notice(const std::string& name, const InstanceMarker& marker,
                                                           Snapshot& snapshot,
                                                           const asio::any_io_executor& executor) {
  if (!marker.is_binary()) return EndNotice::None;
  const uint32_t pid = marker.process->pid;
  if (shared_->control->reaped_here(name, pid)) return EndNotice::Reaper;
  if (watches_.armed(name, pid)) return EndNotice::Watch;
  std::optional<platform::UniqueFd> watch = snapshot.take_watch(pid);
  if (!watch) return EndNotice::None;
  watches_.watch(name, pid, std::move(*watch), executor);
  return EndNotice::Watch;
}

// Tells whether a pass would find just what the last one found. The quick answer compares three
// counters with those kept in calm_ and the time with its limit; otherwise the markers are
// compared one by one and a fresh calm_ is stored. discover_all uses the answer only to choose a
// log level, so it does not decide what is read.
bool InstanceDiscovery::settled() {
  const std::shared_ptr<InstanceStore>& store = shared_->store;
  if (!store->watching() || store->changes_noticed()) return false;
  // Read before the listing: a change after them makes the next call look again.
  const Calm seen{store->listing_changes(), watches_.fired(), shared_->control->reaped_ends(), {}};
  const Timestamp now = clock_();
  std::lock_guard lock(adopted_mu_);
  if (calm_ && calm_->listing == seen.listing && calm_->fired == seen.fired && calm_->reaped == seen.reaped &&
      now < calm_->until) {
    return true;
  }
  // Cleared before the slow comparison, so that each false return below leaves no earlier calm
  // behind for the next call.
  calm_.reset();
  const MarkerListing listing = store->fresh_listing();
  // Equal sizes matter because the loop looks up only the listed names. With "a" and "b" adopted
  // and only "a" listed, each lookup would succeed and the loss of "b" would go unnoticed. Before
  // the first pass there is nothing to compare with, so the answer is false.
  if (!listing || !passed_ || listing->size() != adopted_->size()) return false;
  Timestamp until = kLatestStorableTimestamp;
  for (const auto& [name, marker] : *listing) {
    const auto it = adopted_->find(name);
    if (it == adopted_->end() || !unchanged(name, marker, *it->second, now)) return false;
    // The calm lasts until the earliest check. With checks due at 10:00:05 and 10:00:02 it ends at
    // 10:00:02. An empty listing keeps the latest storable time, so only a counter can end it.
    until = std::min(until, *marker.health.next_check);  // unchanged: there is one, after now
  }
  calm_ = Calm{seen.listing, seen.fired, seen.reaped, until};
  return true;
}

// Verifies the marker against the snapshot and turns it into a running instance. With known set,
// the messages drop to DEBUG and the control is not told again.
Result<ServiceInstance> InstanceDiscovery::adopt(const InstanceMarker& marker, const Snapshot& snapshot, bool known) {
  const log::Level level = known ? log::Level::Debug : log::Level::Info;
  const bool logged = log::enabled(level);
  if (logged) log::emit(level, kDiscoveryTarget, fmt::format("Adopting service: {}", marker.service_name));
  ZORVANE_TRY_ASSIGN(const bool live, verify(marker, snapshot));
  // A marker that verifies as not live is an error here, because the caller asked for an instance.
  // discover_all verifies beforehand and reports that case as a service no longer running.
  if (!live) return ZorvaneError::service(marker.service_name, "Instance is no longer valid for adoption");
  // The health schedule carries over: only a marker without one is due at
  // once (the default delay, "0s").
  ZORVANE_TRY_ASSIGN(ServiceInstance instance, still_running(marker));
  if (logged) {
    log::emit(level, kDiscoveryTarget,
              fmt::format("Successfully adopted service '{}' (PID: {}, Port: {})", marker.service_name,
                          optional_text(instance.status.pid), optional_text(instance.status.port)));
  }
  // Its output is taken up again where nothing reads it; an instance
  // adopted before, unchanged, has been looked at already.
  if (!known) shared_->control->adopted(marker);
  return instance;
}

// Builds the instance without verifying it, so callers must have their own reason to take the
// process as running. A recorded next check is kept; a missing one is set from the clock.
Result<ServiceInstance> InstanceDiscovery::still_running(const InstanceMarker& marker) const {
  ZORVANE_TRY_ASSIGN(ServiceInstance instance, instance_from_marker(marker, ""));
  HealthInfo& health = instance.status.health;
  if (!health.next_check) {
    // If the default delay yields no duration it counts as zero, which makes the check due at
    // once.
    const auto delay = HealthCheckConfig{}.delay_duration().value_or(std::chrono::nanoseconds(0));
    health.next_check = clock_() + delay;
  }
  return instance;
}

asio::awaitable<Result<ServiceInstance>> InstanceDiscovery::adopt_process(const InstanceMarker& marker) {
  const Snapshot snapshot = co_await take_snapshot_for(marker);
  co_return adopt(marker, snapshot);
}

asio::awaitable<Result<MarkerListing>> InstanceDiscovery::list_markers(Scope scope) {
  const std::shared_ptr<InstanceStore>& store = shared_->store;
  // The watched store's listing is current, and in memory while nothing changed.
  if (scope == Scope::Changes && store->watching()) co_return co_await store->list_markers(true);
  // The lambda holds its own shared_ptr, so the store stays alive for as long as the blocking job
  // runs.
  auto list = [store] { return store->list_markers_blocking(false); };
  Result<MarkerListing> listing = co_await runtime::run_blocking(list);
  co_return listing;
}

// Runs one pass: list the markers, pick those to read again, take one snapshot for them, judge
// each marker, publish the verdicts, then clean up the dead. Only a failed listing fails the pass;
// trouble with a single service is logged and the others go on.
asio::awaitable<Result<InstanceMap>> InstanceDiscovery::discover_all(Scope scope) {
  const bool changes = scope == Scope::Changes;
  // A pass that finds what the one before found says so at DEBUG only.
  const log::Level routine = changes && settled() ? log::Level::Debug : log::Level::Info;
  log::emit(routine, kDiscoveryTarget, "Starting instance discovery...");
  Result<MarkerListing> listing = co_await list_markers(scope);
  if (!listing) co_return std::move(listing).error();
  const MarkerMap& markers = **listing;
  log::emit(routine, kDiscoveryTarget, fmt::format("Found {} instance markers to verify", markers.size()));

  // Names in order, so that a pass logs and cleans up the same way each time.
  std::vector<const MarkerMap::value_type*> entries;
  entries.reserve(markers.size());
  // These are pointers into the listing's map, and dead later holds some of them too, so the
  // listing must stay alive until the clean-ups have finished.
  for (const auto& entry : markers) entries.push_back(&entry);
  std::sort(entries.begin(), entries.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
  std::shared_ptr<const Verdicts> last;
  {
    std::lock_guard lock(adopted_mu_);
    // Copying the pointer is all that needs the lock. The table behind it is const and gets
    // replaced whole, so this pass can go on reading it after a new one is published.
    last = adopted_;
  }
  const Verdicts& before = *last;

  // What is read again: every marker, or in a Changes pass those whose
  // instance may have changed. A watch is opened of each process read that
  // no reaper here waits for and no watch watches yet.
  const Timestamp now = clock_();
  Needs needs;
  std::set<uint32_t> watch;
  std::set<uint32_t> recorded;
  std::set<std::string, std::less<>> unread;
  std::set<SystemSnapshot::PortQuestion> keep;
  for (const auto* entry : entries) {
    const auto& [name, marker] = *entry;
    // Pids of unread markers are recorded too; otherwise the pruning below would drop the signal
    // targets of processes that were merely skipped.
    if (marker.is_binary()) recorded.insert(marker.process->pid);
    const auto known = before.find(name);
    bool same = false;
    if (changes && known != before.end()) {
      std::lock_guard lock(adopted_mu_);
      same = unchanged(name, marker, *known->second, now);
    }
    if (same) {
      unread.insert(name);
      // The port question a read would ask (Needs::add), kept unasked.
      if (!marker.validate()) {
        if (marker.is_binary() && marker.process->port) {
          // A binary's question pairs the port with its pid, say 8080 with 4321; a static service
          // has no process of its own and asks about the port alone.
          keep.insert({*marker.process->port, marker.process->pid});
        } else if (marker.is_static()) {
          keep.insert({marker.static_info->port, std::nullopt});
        }
      }
      continue;
    }
    needs.add(marker);
    if (marker.is_binary() && !marker.validate()) {
      const uint32_t pid = marker.process->pid;
      const bool reaped = shared_->control->reaped_here(name, pid);
      const bool watched = watches_.armed(name, pid);
      if (!reaped && !watched) watch.insert(pid);
      // Only its check is due: its process is the one read before, still running.
      if (changes && known != before.end() && known->second->key == adopted_key(marker) && known->second->process &&
          ((reaped && known->second->notice == EndNotice::Reaper) ||
           (watched && known->second->notice == EndNotice::Watch))) {
        // The earlier entry can stand in for a new read because the key is the same and the reaper
        // or watch that would report the end is still in force, so the pid cannot have passed to
        // another process.
        needs.running.insert_or_assign(pid, *known->second->process);
      }
    }
  }
  {
    std::lock_guard lock(shared_->identity_mu);
    // A pid that no marker records any more may be given to an unrelated process, so what was
    // remembered for it must go.
    std::erase_if(shared_->signal_targets, [&recorded](const auto& e) { return !recorded.contains(e.first); });
  }
  // Nothing to read: no job for it (take_snapshot answers an empty one at once).
  Snapshot snapshot = co_await take_snapshot(std::move(needs), true, std::move(watch), std::move(keep));
  if (!snapshot.watch_refusal().empty()) {
    log::debug(kDiscoveryTarget, "Processes are read at every pass: " + snapshot.watch_refusal());
  }
  const asio::any_io_executor executor = co_await asio::this_coro::executor;

  InstanceMap instances;
  Verdicts adopted;
  std::vector<const MarkerMap::value_type*> dead;
  for (const auto* entry : entries) {
    const std::string& name = entry->first;
    const auto known = before.find(name);
    if (unread.contains(name)) {
      // Found live before and nothing says otherwise: adopted as it is.
      Result<ServiceInstance> instance = still_running(entry->second);
      if (instance) {
        instances.insert_or_assign(name, std::move(instance).value());
        // The old verdict is shared, not rebuilt: its key, its notice and the process entry read
        // earlier all still hold.
        adopted.insert_or_assign(name, known->second);
        continue;
      }
    }
    log::debug(kDiscoveryTarget, fmt::format("Verifying instance marker for service: {}", name));
    const Result<bool> live = verify(entry->second, snapshot);
    // This has to come before the general error branch, which would put a process that is still
    // running on the list for clean-up.
    if (!live && live.error().kind() == ErrorKind::ResourceLimit) {
      // Its process runs but could not be read: kept as it was, neither
      // adopted afresh nor cleaned up, until a pass can read it.
      log::warn(kDiscoveryTarget, fmt::format("Service '{}' kept as it was: {}", name, live.error().to_string()));
      Result<ServiceInstance> instance = still_running(entry->second);
      if (instance) {
        instances.insert_or_assign(name, std::move(instance).value());
        // Without an earlier verdict none is made up, so the next pass finds the name unknown and
        // reads it again.
        if (known != before.end()) adopted.insert_or_assign(name, known->second);
        continue;
      }
    }
    if (!live) {
      log::error(kDiscoveryTarget, fmt::format("Error verifying service '{}': {}", name, live.error().to_string()));
      dead.push_back(entry);
    } else if (*live) {
      // The same name under a different key is a new instance, for example after a restart with
      // another pid. It is announced at INFO and its output is looked at afresh.
      const bool is_known = known != before.end() && known->second->key == adopted_key(entry->second);
      const log::Level level = is_known ? log::Level::Debug : log::Level::Info;
      const bool logged = log::enabled(level);
      if (logged) log::emit(level, kDiscoveryTarget, fmt::format("Service '{}' is still running, adopting process", name));
      Result<ServiceInstance> instance = adopt(entry->second, snapshot, is_known);
      if (instance) {
        instances.insert_or_assign(name, std::move(instance).value());
        Verdict verdict{adopted_key(entry->second), end_notice(name, entry->second, snapshot, executor), std::nullopt};
        if (entry->second.is_binary() && snapshot.recorded() != nullptr) {
          // Kept for a later pass in which only the health check is due, which then passes this
          // entry to its snapshot.
          if (const platform::ProcessEntry* read = snapshot.recorded()->find(entry->second.process->pid)) {
            verdict.process = *read;
          }
        }
        adopted.insert_or_assign(name, std::make_shared<const Verdict>(std::move(verdict)));
        if (logged) log::emit(level, kDiscoveryTarget, fmt::format("Successfully adopted service: {}", name));
      } else {
        log::error(kDiscoveryTarget, fmt::format("Failed to adopt service '{}': {}", name, instance.error().to_string()));
        dead.push_back(entry);
      }
    } else {
      log::warn(kDiscoveryTarget, fmt::format("Service '{}' is no longer running", name));
      dead.push_back(entry);
    }
  }
  // Drops watches of services that are gone or that a reaper now covers. It reads the new table,
  // so it must run before that table is moved into adopted_.
  watches_.keep_only([&adopted](std::string_view name) {
    const auto it = adopted.find(name);
    return it != adopted.end() && it->second->notice == EndNotice::Watch;
  });
  {
    std::lock_guard lock(adopted_mu_);
    // The table, the mark that a pass has been made and the cleared calm change under one lock, so
    // settled cannot set an old calm against new verdicts.
    adopted_ = std::make_shared<const Verdicts>(std::move(adopted));
    passed_ = true;
    calm_.reset();
  }

  // Side by side: a dead group that ignores SIGTERM holds its clean-up for
  // its whole grace time, and a pass has a deadline.
  auto clean_up = [this](const MarkerMap::value_type* entry) -> asio::awaitable<bool> {
    const std::string name = entry->first;
    std::optional<InstanceMarker> judged = entry->second;
    // A failed clean-up is logged and does not stop the others or change the result of the pass.
    const Result<void> cleaned = co_await cleanup_dead(name, std::move(judged));
    if (!cleaned) {
      log::error(kDiscoveryTarget, fmt::format("Failed to cleanup dead service '{}': {}", name, cleaned.error().to_string()));
    }
    co_return cleaned.ok();
  };
  (void)co_await runtime::for_each_bounded(std::move(dead), kMaxConcurrentCleanups, clean_up);

  // The count includes instances kept because they could not be read. Of five markers with three
  // adopted, one kept and one dead, it reports four.
  log::emit(routine, kDiscoveryTarget, fmt::format("Instance discovery complete. Found {} running instances", instances.size()));
  co_return instances;
}

}  // namespace zorvane::reconciler
