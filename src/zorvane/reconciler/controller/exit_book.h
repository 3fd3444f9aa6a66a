// The exit book: what the reapers of the binary services this agent started
// learnt about the end of each process, kept so that the views can say why a
// service is down ("exited with code 3 at ..."); the processes whose end a
// stop asked for, so that only an unexpected end is reported; and the
// processes this agent started whose end no reaper has seen yet, so that
// nothing it started is left running unseen (a marker removed under a
// running service, say).
//
// One entry per service name: the last end seen of one of its processes,
// and its processes that are watched (a reaper waits for them) or that a stop
// said it would end. A stop's expectation is of one process of one service,
// so a later process that reuses the pid, or another service's process, is
// never silenced by it. prune() forgets the names a manifest no longer holds,
// but keeps what it knows of a process still watched until its end is seen.
//
// One book per controller, shared by reference count between the controller
// (its launches watch, its stops expect), the reapers (they record) and the
// reconciler (it reads, takes and prunes). Thread-safe behind one short
// mutex, never held across a wait or a log call.
//
// Log target "zorvane::reconciler::controller": WARN "Service '{name}'
// process {pid} ended unexpectedly: {reason}" for every end no stop asked
// for, where reason is describe_exit's text without its time.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zorvane/utils/timestamp.h"

namespace zorvane::reconciler {

// How one process ended, as the reaper saw it.
struct ProcessExit {
  std::uint32_t pid = 0;
  bool exited = false;  // ended by exit(); `code` holds its status
  int code = 0;
  int signal = 0;  // the signal that ended it, when !exited
  Timestamp at;

  bool operator==(const ProcessExit&) const = default;
};

// "exited with code {N}" or "killed by signal {NAME}" (SIGKILL, SIGSEGV, ...;
// "signal {N}" for a number without a name), then " at {RFC 3339 time}" when
// `with_time`.
std::string describe_exit(const ProcessExit& exit, bool with_time = true);

class ExitBook {
 public:
  // A reaper in this process now waits for `name`'s process `pid`.
  void watch(const std::string& name, std::uint32_t pid);
  // A stop is about to end `name`'s process `pid`: its end is no surprise.
  void expect(const std::string& name, std::uint32_t pid);
  // Whether a stop said it would end `name`'s process `pid`.
  bool expected(std::string_view name, std::uint32_t pid) const;
  // Whether a reaper here still waits for `name`'s process `pid`: it was
  // started by this process and its end has not been recorded. Its reaper
  // holds it unreaped until then, so no other process can have its pid.
  bool watching(std::string_view name, std::uint32_t pid) const;
  // The reaper of `name`'s process saw it end: kept as the name's last end,
  // in place of any earlier one. Logs the WARN above unless a stop expected it.
  void record(const std::string& name, const ProcessExit& exit);
  // The recorded end of `name`'s process `pid`, if it is the name's last;
  // `take` also forgets it.
  std::optional<ProcessExit> find(std::string_view name, std::uint32_t pid) const;
  std::optional<ProcessExit> take(std::string_view name, std::uint32_t pid);
  // The processes this agent started whose end no reaper has seen yet, by
  // service name.
  std::vector<std::pair<std::string, std::uint32_t>> watched() const;
  // Forgets every name `keep` turns down: its last end and its expectations,
  // but not a process still watched (nor whether a stop expects it).
  void prune(const std::function<bool(std::string_view)>& keep);
  // How many names the book holds (for tests of its bounds).
  std::size_t names() const;
  // How many times the recorded exits changed (a record, a take that found
  // one, a prune that dropped one): a reader that reads the same count
  // before two looks at the book sees the same exits in both.
  std::uint64_t changes() const { return changes_.load(std::memory_order_acquire); }

 private:
  struct Process {
    bool watched = false;   // a reaper here waits for it
    bool expected = false;  // a stop said it would end it
  };
  struct Entry {
    std::map<std::uint32_t, Process> processes;
    std::optional<ProcessExit> last;
  };
  // What the book holds of `name`'s process `pid` (nothing set: none).
  Process process_of(std::string_view name, std::uint32_t pid) const;
  mutable std::mutex mu_;
  std::map<std::string, Entry, std::less<>> entries_;
  std::atomic<std::uint64_t> changes_{0};  // written under mu_
};

}  // namespace zorvane::reconciler
