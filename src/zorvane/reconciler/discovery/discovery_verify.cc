// Liveness verification of a marker, the port owner and the children of a
// process.
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>

#include "zorvane/log/log.h"
#include "zorvane/reconciler/controller/process_termination.h"
#include "zorvane/reconciler/discovery/discovery.h"
#include "zorvane/reconciler/discovery/log_targets.h"
#include "zorvane/runtime/run_blocking.h"
#include "zorvane/text.h"

namespace zorvane::reconciler {
namespace asio = boost::asio;
using platform::Identity;

ZorvaneError InstanceDiscovery::unreadable(uint32_t pid, std::string_view service_name) {
  return ZorvaneError::resource_limit(
      fmt::format("Process {} of service '{}' runs but cannot be read (no descriptor left?)", pid, service_name));
}

void InstanceDiscovery::Needs::add(const InstanceMarker& marker) {
  if (marker.validate()) return;  // judged without reading anything
  if (marker.is_binary()) {
    pids.insert(marker.process->pid);
    if (marker.process->port) ports.insert({*marker.process->port, marker.process->pid});
  } else if (marker.is_static()) {
    ports.insert({marker.static_info->port, std::nullopt});
  }
}

asio::awaitable<InstanceDiscovery::Snapshot> InstanceDiscovery::take_snapshot(
    Needs needs, bool pass, std::set<uint32_t> watch, std::set<SystemSnapshot::PortQuestion> keep) {
  if (needs.pids.empty() && needs.ports.empty()) co_return Snapshot{};
  platform::System* system = &system_;
  std::optional<SystemSnapshot::Holders> known;
  if (pass) {
    std::lock_guard lock(shared_->identity_mu);
    known = shared_->holders;
  }
  auto read = [system, needs, known, watch = std::move(watch)] {
    return SystemSnapshot::take(*system, needs.pids, needs.ports, known ? &*known : nullptr, watch, &needs.running);
  };
  Result<Snapshot> taken = co_await runtime::run_blocking(read);
  if (taken) {
    if (pass) {
      SystemSnapshot::Holders holders = taken->holders();
      for (const SystemSnapshot::PortQuestion& question : keep) {
        if (const auto it = known->find(question); it != known->end()) holders.insert(*it);
      }
      std::lock_guard lock(shared_->identity_mu);
      shared_->holders = std::move(holders);
    }
    co_return std::move(taken).value();
  }
  // The job itself failed: nothing it should have read counts as read.
  co_return SystemSnapshot::failed(taken.error());
}

asio::awaitable<InstanceDiscovery::Snapshot> InstanceDiscovery::take_snapshot_for(const InstanceMarker& marker) {
  Needs needs;
  needs.add(marker);
  co_return co_await take_snapshot(needs);
}

asio::awaitable<Result<bool>> InstanceDiscovery::verify_instance(const InstanceMarker& marker) {
  const Snapshot snapshot = co_await take_snapshot_for(marker);
  co_return verify(marker, snapshot);
}

Result<bool> InstanceDiscovery::verify(const InstanceMarker& marker, const Snapshot& snapshot) {
  if (auto invalid = marker.validate()) return ZorvaneError::manifest("Invalid instance marker: " + *invalid);
  if (marker.is_binary()) return verify_binary(marker, snapshot);
  if (marker.is_static()) return verify_static(marker, snapshot);
  return ZorvaneError::manifest("Unknown service type: " + marker.service_type);
}

Result<bool> InstanceDiscovery::verify_binary(const InstanceMarker& marker, const Snapshot& snapshot) {
  const ProcessInfo& process = *marker.process;
  const uint32_t pid = process.pid;
  const platform::ProcessTable* table = snapshot.recorded();
  log::debug(kDiscoveryTarget, fmt::format("Verifying binary service '{}' with PID {}", marker.service_name, pid));
  bool ours = false;
  {
    std::lock_guard lock(shared_->identity_mu);
    ours = verify_process_identity(pid, recorded_start(process), table);
  }
  if (!ours) {
    // Not read is not gone: with no descriptor left, a process of ours that
    // runs would be judged dead and its marker removed from under it.
    if (table != nullptr ? snapshot.unreadable(pid) : system_.runs_unread(pid)) {
      return unreadable(pid, marker.service_name);
    }
    log::debug(kDiscoveryTarget, fmt::format("Process {} either no longer exists or identity doesn't match service '{}'", pid,
                                    marker.service_name));
    return false;
  }
  if (!process.port) return true;

  const uint16_t port = *process.port;
  const Result<std::optional<uint32_t>> found = snapshot.owner({port, pid});
  if (!found) {
    log::warn(kDiscoveryTarget, fmt::format("Failed to check port {} ownership: {}", port, found.error().to_string()));
    return true;
  }
  if (!found->has_value() && snapshot.held_unseen({port, pid})) {
    // A socket on the port that no process we can see holds: another
    // user's. The service cannot serve there.
    log::warn(kDiscoveryTarget, fmt::format("Port {} is held by a process that cannot be seen (expected {} or its children)",
                                   port, pid));
    return false;
  }
  if (!found->has_value()) {
    // A service binds its port when it is ready, which a large program may
    // take long to be: a process of ours that runs is live however long its
    // port stays free. Whether it serves is its health check's matter (its
    // delay, interval and retries), never discovery's.
    log::debug(kDiscoveryTarget, fmt::format("Port {} is not in use yet: service '{}' runs; its health check decides", port,
                                    marker.service_name));
    return true;
  }
  const uint32_t owner = **found;
  const auto owned_by_another = [&] {
    log::warn(kDiscoveryTarget, fmt::format("Port {} is owned by different process {} (expected {} or its children)", port,
                                   owner, pid));
    return false;
  };
  // `pid` passed the identity check, so it is neither this process nor one
  // of its ancestors.
  if (owner == pid) {
    log::debug(kDiscoveryTarget, fmt::format("Port {} is correctly owned by PID {}", port, pid));
    return true;
  }
  // The orchestrator's own sockets (its control API, its static servers)
  // belong to no binary service, whatever the process tree says.
  if (system_.is_self_or_ancestor(owner)) return owned_by_another();
  // The owner is not the recorded process: the snapshot read the whole table.
  const platform::ProcessTable* whole = snapshot.whole();
  const std::vector<uint32_t> children = whole != nullptr ? whole->children_of(pid) : find_child_pids(pid);
  if (std::find(children.begin(), children.end(), owner) != children.end()) {
    log::debug(kDiscoveryTarget, fmt::format("Port {} is owned by child process {} of wrapper PID {} (wrapper service)", port,
                                    owner, pid));
    return true;
  }
  if (in_group_of(owner, pid, whole)) {
    log::debug(kDiscoveryTarget, fmt::format("Port {} is owned by process {} in the process group of PID {}", port, owner, pid));
    return true;
  }
  return owned_by_another();
}

bool InstanceDiscovery::in_group_of(uint32_t owner, uint32_t pid, const platform::ProcessTable* table) {
  const auto entry_of = [&](uint32_t id) -> std::optional<platform::ProcessEntry> {
    if (table != nullptr) {
      if (const platform::ProcessEntry* e = table->find(id)) return *e;
    }
    return system_.process(id);
  };
  const std::optional<platform::ProcessEntry> leader = entry_of(pid);
  // Our own group (a service that never left it) is no service's group.
  if (!leader || !system_.check_signal_target(-static_cast<int64_t>(leader->pgid), 0)) return false;
  const std::optional<platform::ProcessEntry> holder = entry_of(owner);
  return holder && holder->pgid == leader->pgid;
}

bool InstanceDiscovery::verify_static(const InstanceMarker& marker, const Snapshot& snapshot) {
  const StaticInfo& info = *marker.static_info;
  const std::string path = display_path(info.extracted_path);
  log::debug(kDiscoveryTarget, fmt::format("Verifying static service '{}' at path: {}", marker.service_name, path));
  struct stat st {};
  if (::stat(info.extracted_path.c_str(), &st) != 0) {
    log::debug(kDiscoveryTarget, fmt::format("Static content path {} no longer exists", path));
    return false;
  }
  const Result<std::optional<uint32_t>> found = snapshot.owner({info.port, std::nullopt});
  if (!found) {
    log::warn(kDiscoveryTarget, fmt::format("Failed to check port {} ownership: {}", info.port, found.error().to_string()));
    return true;
  }
  if (found->has_value()) {
    log::debug(kDiscoveryTarget, fmt::format("Static service port {} is in use", info.port));
    return true;
  }
  log::warn(kDiscoveryTarget, fmt::format("Static service port {} is not in use", info.port));
  return false;
}

bool InstanceDiscovery::verify_process_identity(uint32_t pid, const platform::RecordedStart& recorded) {
  return verify_process_identity(pid, recorded, nullptr);
}

bool InstanceDiscovery::verify_process_identity(uint32_t pid, const platform::RecordedStart& recorded,
                                                const platform::ProcessTable* table) {
  Identity identity = Identity::Gone;
  if (table == nullptr) {
    identity = system_.identity(pid, recorded, kIdentityTolerance);
  } else {
    // Whether a process may be signalled at all (not this process, its
    // threads, nor an ancestor) cannot change while it lives: a pid already
    // found acceptable, still the same process, is not asked again.
    const platform::ProcessEntry* entry = table->find(pid);
    const auto known = entry != nullptr && entry->start_time ? shared_->signal_targets.find(pid)
                                                               : shared_->signal_targets.end();
    if (known != shared_->signal_targets.end() && known->second.same_process(*entry)) {
      identity = table->identity(pid, recorded, kIdentityTolerance);
    } else {
      identity = system_.identity(*table, pid, recorded, kIdentityTolerance);
      if (identity == Identity::Same && entry != nullptr && entry->start_time) {
        shared_->signal_targets.insert_or_assign(pid, *entry);
      }
    }
  }
  switch (identity) {
    case Identity::Same:
      return true;
    case Identity::Gone:
      log::debug(kDiscoveryTarget, fmt::format("Process {} does not exist", pid));
      return false;
    case Identity::Different:
      break;
  }
  // A process we may look at but whose start time cannot be told is not
  // known to be ours either.
  if (system_.check_signal_target(pid, 0)) {
    std::optional<platform::ProcessEntry> entry;
    if (table == nullptr) {
      entry = system_.process(pid);
    } else if (const platform::ProcessEntry* found = table->find(pid)) {
      entry = *found;
    }
    if (entry && !entry->start_time) log::warn(kDiscoveryTarget, fmt::format("Cannot verify process {} (permission denied)", pid));
  }
  return false;
}

asio::awaitable<Result<std::optional<uint32_t>>> InstanceDiscovery::port_owner(uint16_t port) {
  co_return check_port_ownership(system_, port);
}

std::vector<uint32_t> InstanceDiscovery::find_child_pids(uint32_t pid) {
  const Result<platform::ProcessTable> table = system_.process_table();
  return table ? table->children_of(pid) : std::vector<uint32_t>{};
}

}  // namespace zorvane::reconciler
