// What a process costs the machine, read from /proc: CPU time, resident and
// proportional memory, threads, and the processes below it. For benches
// that measure a supervisor and its helpers (the agent, supervisord, runit's
// runsvdir and runsv) while the processes they watch come and go: a process
// that ends between the listing and the read simply counts as nothing.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace zorvane::testing {

// utime + stime of /proc/<pid>/stat in seconds, and the parent's pid; false
// when the process is gone.
bool process_times(pid_t pid, double& cpu_seconds, pid_t& parent);
// utime + stime of the process in seconds (0 when it is gone).
double cpu_seconds_of(pid_t pid);
double cpu_seconds_of(const std::vector<pid_t>& pids);
// The time the process's live threads have run, in seconds, to the
// nanosecond (/proc/<pid>/task/*/schedstat). For many small processes that
// each run less than a clock tick in a window (runsv, svlogd), whose
// utime + stime stay at 0; threads that have ended are not counted.
double run_seconds_of(pid_t pid);
double run_seconds_of(const std::vector<pid_t>& pids);
// The time the threads of the processes `pids` gives have run in a window of
// `window` from now, to the nanosecond, read every `step`: a thread that
// ends within the window keeps what it had run by its last reading (a
// thread that begins and ends between two readings is missed), so the
// agent's short-lived blocking threads count, as utime + stime would count
// them, at the precision of the run times. Returns after the window.
double run_seconds_over(const std::function<std::vector<pid_t>()>& pids, std::chrono::milliseconds window,
                        std::chrono::milliseconds step = std::chrono::milliseconds(250));

// Every process whose chain of parents leads to `root`, not `root` itself.
std::vector<pid_t> descendants_of(pid_t root);
// `root` and those of its descendants that do not run `exclude` (the
// watched programs): the supervising processes of a tree.
std::vector<pid_t> supervising_processes(pid_t root, const std::filesystem::path& exclude);

struct MemoryUse {
  double rss_mib = 0;  // Rss of /proc/<pid>/smaps_rollup
  double pss_mib = 0;  // Pss of the same: shared pages split among their users
  int threads = 0;     // entries of /proc/<pid>/task
  MemoryUse& operator+=(const MemoryUse& other);
};
MemoryUse memory_of(pid_t pid);
MemoryUse memory_of(const std::vector<pid_t>& pids);
// Where a process's resident memory is, from /proc/<pid>/smaps: one
// "name rss_kib" pair per mapped file (by its base name), "[heap]",
// "[stack]" and "[anon]" (anonymous mappings: arenas, thread stacks),
// largest first, on one line.
std::string resident_by_mapping(pid_t pid);
// The names of a process's threads with their counts ("zorvane-rt 2, ...").
std::string thread_names(pid_t pid);

}  // namespace zorvane::testing
