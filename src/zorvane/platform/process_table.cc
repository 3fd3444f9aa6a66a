/*
 * Answers questions about a set of process entries: which one has a pid, who its children and
 * group members are, and whether a recorded process is still the one behind its pid. The
 * constructor sorts the entries by pid, which the binary search in find depends on. For an
 * identity, find looks the pid up, then boot id and start ticks decide when both sides have them,
 * and wall-clock start times within a tolerance otherwise.
 */
#include "zorvane/platform/process_table.h"

#include <algorithm>

namespace zorvane::platform {

bool start_time_matches(const std::optional<WallClock::time_point>& actual, WallClock::time_point expected,
                        WallClock::time_point boot_time, WallClock::duration tolerance) {
  // A start recorded before this boot cannot belong to a process running now, however near the
  // times are.
  if (!actual || expected < boot_time) return false;
  const auto difference = *actual > expected ? *actual - expected : expected - *actual;
  return difference <= tolerance;
}

bool ProcessEntry::same_process(const ProcessEntry& other) const {
  if (pid != other.pid) return false;
  if (start_ticks && other.start_ticks) return *start_ticks == *other.start_ticks;
  return start_time == other.start_time;
}

bool is_recorded_process(const ProcessEntry& entry, const RecordedStart& recorded, const std::string& boot_id,
                         WallClock::time_point boot_time, WallClock::duration tolerance) {
  if (recorded.stamp && !recorded.stamp->boot_id.empty() && !boot_id.empty() && entry.start_ticks) {
    // Ticks count from boot, so equal ticks under another boot id mean another process; the wall
    // clock is not asked then.
    return recorded.stamp->boot_id == boot_id && recorded.stamp->ticks == *entry.start_ticks;
  }
  return start_time_matches(entry.start_time, recorded.wall, boot_time, tolerance);
}

ProcessTable::ProcessTable(std::vector<ProcessEntry> entries, WallClock::time_point boot_time, std::string boot_id)
    : entries_(std::move(entries)), boot_time_(boot_time), boot_id_(std::move(boot_id)) {
  std::sort(entries_.begin(), entries_.end(),
            [](const ProcessEntry& a, const ProcessEntry& b) { return a.pid < b.pid; });
}

const ProcessEntry* ProcessTable::find(uint32_t pid) const {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), pid,
                             [](const ProcessEntry& e, uint32_t p) { return e.pid < p; });
  return it != entries_.end() && it->pid == pid ? &*it : nullptr;
}

std::vector<uint32_t> ProcessTable::children_of(uint32_t pid) const {
  std::vector<uint32_t> out;
  if (pid == 0) return out;
  for (const auto& e : entries_) {
    // An entry naming itself as its parent is not listed as its own child.
    if (e.ppid == pid && e.pid != pid) out.push_back(e.pid);
  }
  return out;
}

std::vector<uint32_t> ProcessTable::group_members(uint32_t pgid) const {
  std::vector<uint32_t> out;
  if (pgid == 0) return out;
  for (const auto& e : entries_) {
    if (e.pgid == pgid) out.push_back(e.pid);
  }
  return out;
}

Identity ProcessTable::identity(uint32_t pid, const RecordedStart& recorded, WallClock::duration tolerance) const {
  const ProcessEntry* e = find(pid);
  if (e == nullptr) return Identity::Gone;
  return is_recorded_process(*e, recorded, boot_id_, boot_time_, tolerance) ? Identity::Same : Identity::Different;
}

}  // namespace zorvane::platform
