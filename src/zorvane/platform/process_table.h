// One reading of the system's process table, and the questions asked of it:
// a process by id, the direct children of a process, the members of a
// process group, and whether a process is the one that started at a known time.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace zorvane::platform {

using WallClock = std::chrono::system_clock;

struct ProcessEntry {
  uint32_t pid = 0;
  // 0 when the process has no parent (the init process, kernel roots).
  uint32_t ppid = 0;
  uint32_t pgid = 0;
  // The state letter of the process table: R, S, D, T, t, Z, X, I, ...
  char state = '?';
  // Wall-clock time at which the process started; none when it cannot be told.
  std::optional<WallClock::time_point> start_time;
  // The executable's path as the kernel shows it (a binary replaced since
  // ends in " (deleted)"); empty when it cannot be read (another user's
  // process, a kernel thread).
  std::filesystem::path exe;
  // The effective user id of the process.
  uint32_t uid = 0;

  // An exited process that its parent has not reaped yet.
  bool zombie() const { return state == 'Z'; }
};

// Whether a pid still names the process that started at a recorded time.
enum class Identity {
  Same,       // it exists and its start time matches
  Different,  // it exists but it is another process (or the record predates this boot)
  Gone,       // no process has that id
};

// True when `expected` lies after `boot_time` and `actual` is known and within
// `tolerance` of `expected` (in either direction). A time from before the
// current boot can never describe a process running now.
bool start_time_matches(const std::optional<WallClock::time_point>& actual, WallClock::time_point expected,
                        WallClock::time_point boot_time, WallClock::duration tolerance);

class ProcessTable {
 public:
  ProcessTable() = default;
  // Entries in any order; they are kept sorted by pid.
  ProcessTable(std::vector<ProcessEntry> entries, WallClock::time_point boot_time);

  const std::vector<ProcessEntry>& entries() const { return entries_; }
  size_t size() const { return entries_.size(); }
  // When the system was booted (the origin of every start time).
  WallClock::time_point boot_time() const { return boot_time_; }

  // The entry of a pid, or nullptr when the snapshot has none.
  const ProcessEntry* find(uint32_t pid) const;
  // Ids of the processes whose parent is `pid`, ascending; never grandchildren,
  // never `pid` itself. Empty for 0 and for a pid without children.
  std::vector<uint32_t> children_of(uint32_t pid) const;
  // Ids of the processes in process group `pgid`, ascending; empty for 0.
  std::vector<uint32_t> group_members(uint32_t pgid) const;
  // Judges `pid` against the start time recorded for it (see
  // start_time_matches). The bare comparison: System::identity adds the rule
  // that ids the signal guard refuses are never a recorded process.
  Identity identity(uint32_t pid, WallClock::time_point expected_start, WallClock::duration tolerance) const;

 private:
  std::vector<ProcessEntry> entries_;
  WallClock::time_point boot_time_{};
};

}  // namespace zorvane::platform
