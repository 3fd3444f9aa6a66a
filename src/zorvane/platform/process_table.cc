#include "zorvane/platform/process_table.h"

#include <algorithm>

namespace zorvane::platform {

bool start_time_matches(const std::optional<WallClock::time_point>& actual, WallClock::time_point expected,
                        WallClock::time_point boot_time, WallClock::duration tolerance) {
  if (!actual || expected < boot_time) return false;
  const auto difference = *actual > expected ? *actual - expected : expected - *actual;
  return difference <= tolerance;
}

ProcessTable::ProcessTable(std::vector<ProcessEntry> entries, WallClock::time_point boot_time)
    : entries_(std::move(entries)), boot_time_(boot_time) {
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

Identity ProcessTable::identity(uint32_t pid, WallClock::time_point expected_start,
                                WallClock::duration tolerance) const {
  const ProcessEntry* e = find(pid);
  if (e == nullptr) return Identity::Gone;
  return start_time_matches(e->start_time, expected_start, boot_time_, tolerance) ? Identity::Same
                                                                                  : Identity::Different;
}

}  // namespace zorvane::platform
