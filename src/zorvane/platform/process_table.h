// One reading of the system's process table, and the questions asked of it:
// a process by id, the direct children of a process, the members of a
// process group, and whether a process is the one that was recorded when it
// started.
//
// A process is known again by its start stamp: its start in clock ticks
// after boot (field 22 of /proc/PID/stat) and the boot it belongs to (the
// kernel's boot id). No step of the wall clock moves either, where the
// wall-clock start time (the boot time, itself the wall clock minus the time
// since boot, plus those ticks) moves with every step: an NTP correction
// after boot, a laptop or VM resumed, `date -s`. The wall-clock start time
// is kept for records made before stamps were, which are judged by it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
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
  // Wall-clock time at which the process started, as the wall clock now
  // stands (a step of the clock moves it); none when it cannot be told.
  std::optional<WallClock::time_point> start_time;
  // When it started in clock ticks after boot; none when it cannot be told.
  std::optional<uint64_t> start_ticks;
  // The executable's path as the kernel shows it (a binary replaced since
  // ends in " (deleted)"); empty when it cannot be read (another user's
  // process, a kernel thread).
  std::filesystem::path exe;
  // The effective user id of the process.
  uint32_t uid = 0;

  // An exited process that its parent has not reaped yet.
  bool zombie() const { return state == 'Z'; }
  // Whether `other` is a reading of the same process: the same pid and start
  // ticks, or, where either reading lacks ticks, the same start time.
  bool same_process(const ProcessEntry& other) const;
};

// What tells one process from every other that had or will have its pid.
struct StartStamp {
  uint64_t ticks = 0;   // its start in clock ticks after boot
  std::string boot_id;  // the boot it started in
  bool operator==(const StartStamp&) const = default;
};

// How a process was recorded when it was started: the wall-clock time taken
// then and, when the system could tell them, its start stamp. A bare time is
// a record without a stamp.
struct RecordedStart {
  RecordedStart(WallClock::time_point wall, std::optional<StartStamp> stamp = std::nullopt)  // NOLINT(implicit)
      : wall(wall), stamp(std::move(stamp)) {}
  WallClock::time_point wall;
  std::optional<StartStamp> stamp;
};

// Whether a pid still names the process that was recorded.
enum class Identity {
  Same,       // it exists and it is the recorded process
  Different,  // it exists but it is another process (or the record is from another boot)
  Gone,       // no process has that id
};

// True when `expected` lies after `boot_time` and `actual` is known and within
// `tolerance` of `expected` (in either direction). A time from before the
// current boot can never describe a process running now.
bool start_time_matches(const std::optional<WallClock::time_point>& actual, WallClock::time_point expected,
                        WallClock::time_point boot_time, WallClock::duration tolerance);

// Whether `entry` is the process `recorded` describes, in a boot whose id is
// `boot_id` (empty: not known) and whose wall-clock boot time is `boot_time`.
// With a stamp and a known boot: the same boot and exactly the same start
// ticks, no clock read and no tolerance. Without a stamp (a record from
// before stamps were kept), an entry without ticks, or a boot that cannot be
// told: start_time_matches with `tolerance`.
bool is_recorded_process(const ProcessEntry& entry, const RecordedStart& recorded, const std::string& boot_id,
                         WallClock::time_point boot_time, WallClock::duration tolerance);

class ProcessTable {
 public:
  ProcessTable() = default;
  // Entries in any order; they are kept sorted by pid. `boot_id`: the boot
  // they were read in (empty when it cannot be told).
  ProcessTable(std::vector<ProcessEntry> entries, WallClock::time_point boot_time, std::string boot_id = {});

  const std::vector<ProcessEntry>& entries() const { return entries_; }
  size_t size() const { return entries_.size(); }
  // When the system was booted (the origin of every start time), as the
  // wall clock stood at the reading.
  WallClock::time_point boot_time() const { return boot_time_; }
  const std::string& boot_id() const { return boot_id_; }

  // The entry of a pid, or nullptr when the snapshot has none.
  const ProcessEntry* find(uint32_t pid) const;
  // Ids of the processes whose parent is `pid`, ascending; never grandchildren,
  // never `pid` itself. Empty for 0 and for a pid without children.
  std::vector<uint32_t> children_of(uint32_t pid) const;
  // Ids of the processes in process group `pgid`, ascending; empty for 0.
  std::vector<uint32_t> group_members(uint32_t pgid) const;
  // Judges `pid` against what was recorded of it (is_recorded_process). The
  // bare comparison: System::identity adds the rule that ids the signal
  // guard refuses are never a recorded process.
  Identity identity(uint32_t pid, const RecordedStart& recorded, WallClock::duration tolerance) const;

 private:
  std::vector<ProcessEntry> entries_;
  WallClock::time_point boot_time_{};
  std::string boot_id_;
};

}  // namespace zorvane::platform
