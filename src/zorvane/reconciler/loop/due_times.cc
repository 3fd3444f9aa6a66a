/*
 * Keeps each record's UTC due time beside a point on the steady clock and answers from that point.
 * An entry counts only while the record still holds the same UTC time; another time replaces it.
 * One mutex guards the map.
 */
#include "zorvane/reconciler/loop/due_times.h"

#include <algorithm>

#include "zorvane/runtime/saturating_time.h"

namespace zorvane::reconciler {

using std::chrono::nanoseconds;

DueTimes::DueTimes(std::function<SteadyClock::time_point()> steady) : steady_(std::move(steady)) {}

Timestamp DueTimes::rebased(const DueKey& key, Timestamp due, nanoseconds longest, Timestamp now) {
  if (due == Timestamp::max()) return due;
  const SteadyClock::time_point steady_now = steady_();
  std::lock_guard lock(mu_);
  auto it = kept_.find(key);
  if (it == kept_.end() || it->second.due != due) {
    nanoseconds left = due - now;
    // With a longest span of 10 s, a time first seen 1 h ahead or 5 s past leaves zero.
    if (left < nanoseconds::zero() || left > std::max(longest, nanoseconds::zero())) left = nanoseconds::zero();
    it = kept_.insert_or_assign(key, Kept{due, runtime::add(steady_now, left)}).first;
  }
  // Floored at zero, so an overdue time comes back as `now` itself.
  const nanoseconds left =
      std::chrono::duration_cast<nanoseconds>(std::max(it->second.steady - steady_now, SteadyClock::duration::zero()));
  return now + left;
}

void DueTimes::set(const DueKey& key, Timestamp due, nanoseconds ahead) {
  if (due == Timestamp::max()) return;
  const SteadyClock::time_point steady_now = steady_();
  std::lock_guard lock(mu_);
  kept_.insert_or_assign(key, Kept{due, runtime::add(steady_now, std::max(ahead, nanoseconds::zero()))});
}

void DueTimes::keep_only(const std::set<std::string, std::less<>>& services) {
  std::lock_guard lock(mu_);
  std::erase_if(kept_, [&](const auto& entry) { return !services.contains(entry.first.service); });
}

}  // namespace zorvane::reconciler
