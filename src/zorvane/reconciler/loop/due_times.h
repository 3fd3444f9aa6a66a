// The reconciler's due times, kept on the monotonic clock. The records hold
// them as UTC, as the marker files and the API show them: a health record's
// next_check, a restart record's next_eligible, the next try of a start that
// failed. A step of the wall clock (an NTP correction after boot, a laptop
// or VM resumed, `date -s`) moves "now" against all of them at once: a step
// back of an hour would hold every check and every crash restart for that
// hour, a step on would make them all due together.
//
// So each due time is read against the wall clock once, when the reconciler
// sets it or first sees it, and kept from then on as a point of the
// monotonic clock, which no step moves. The records keep their UTC times
// as written; only the decision reads them through here.
//
// A due time seen for the first time (a marker of an earlier run, or one a
// start just wrote) lies at most its longest span ahead (one check interval
// or delay, one back-off): one further ahead was set by a clock that has
// been stepped back since, and is due now. The last instant a record can
// hold (Timestamp::max) means never and stays so.
//
//   DueTimes due(steady_clock);
//   due.set({name, DueKind::HealthCheck}, *health.next_check, interval);   // a check just set it
//   const Timestamp now = clock();
//   bool is_due = due.rebased({name, DueKind::HealthCheck}, *health.next_check, interval, now) <= now;
//
// Thread-safe behind one short mutex, never held across a wait.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "zorvane/utils/timestamp.h"

namespace zorvane::reconciler {

enum class DueKind { HealthCheck, Restart, StartRetry };

// One due time of one service.
struct DueKey {
  std::string service;
  DueKind kind = DueKind::HealthCheck;
  auto operator<=>(const DueKey&) const = default;
};

class DueTimes {
 public:
  using SteadyClock = std::chrono::steady_clock;

  explicit DueTimes(std::function<SteadyClock::time_point()> steady);

  // The UTC due time `due` of `key`, moved onto the wall clock as it stands
  // at `now` (a reading of the wall clock the caller compares with): `now`
  // plus what is left of it on the monotonic clock. Unknown for `key` (or
  // another time than the one kept), what is left is `due` less `now`, none
  // when that is negative or more than `longest`; kept from then on.
  // Timestamp::max stays as it is.
  Timestamp rebased(const DueKey& key, Timestamp due, std::chrono::nanoseconds longest, Timestamp now);

  // `due` was set now, `ahead` from now (by this process's clock reading at
  // the moment it was computed).
  void set(const DueKey& key, Timestamp due, std::chrono::nanoseconds ahead);

  // Forgets the due times of every service not in `services`.
  void keep_only(const std::set<std::string, std::less<>>& services);

 private:
  struct Kept {
    Timestamp due;                  // the record's UTC time it stands for
    SteadyClock::time_point steady;  // when it is due
  };

  const std::function<SteadyClock::time_point()> steady_;
  std::mutex mu_;
  std::map<DueKey, Kept> kept_;
};

}  // namespace zorvane::reconciler
