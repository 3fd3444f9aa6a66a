// The exit book: what the reapers of the binary services this agent started
// learnt about the end of each process, kept so that the views can say why a
// service is down ("exited with code 3 at ..."), and the processes whose end
// a stop asked for, so that only an unexpected end is reported.
//
// One book per controller, shared by reference count between the controller
// (its stops mark what they end), the reapers (they record) and the
// reconciler (it reads and takes). Thread-safe behind one short mutex, never
// held across a wait or a log call. Bounded: at most kLimit exits and kLimit
// expected ends are kept, the oldest dropped first (an adopted process has no
// reaper here, so its expected end is never recorded).
//
// Log target "zorvane::reconciler::controller": WARN "Service '{name}'
// process {pid} ended unexpectedly: {reason}" for every end no stop asked
// for, where reason is describe_exit's text without its time.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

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
  static constexpr std::size_t kLimit = 256;

  // A stop is about to end `pid`: its end is no surprise.
  void expect(std::uint32_t pid);
  // The reaper of `name`'s process saw it end. Logs the WARN above unless a
  // stop expected it.
  void record(const std::string& name, const ProcessExit& exit);
  // The recorded end of `name`'s process `pid`, if any; `take` also forgets it.
  std::optional<ProcessExit> find(const std::string& name, std::uint32_t pid) const;
  std::optional<ProcessExit> take(const std::string& name, std::uint32_t pid);
  // How many times the recorded exits changed (a record, a take that found
  // one): a reader that reads the same count before two looks at the book
  // sees the same exits in both.
  std::uint64_t changes() const { return changes_.load(std::memory_order_acquire); }

 private:
  struct Entry {
    std::string name;
    ProcessExit exit;
  };
  mutable std::mutex mu_;
  std::deque<Entry> exits_;
  std::deque<std::uint32_t> expected_;
  std::atomic<std::uint64_t> changes_{0};  // written under mu_
};

}  // namespace zorvane::reconciler
