/*
 * Keeps the schedule as one absolute due time, which tick() waits for and then replaces through
 * following(). Due times derive from earlier ones or from the start, so wake-up delays do not add
 * up.
 */
#include "zorvane/runtime/periodic_timer.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

#include "zorvane/runtime/errors.h"
#include "zorvane/runtime/saturating_time.h"

namespace zorvane::runtime {

PeriodicTimer::PeriodicTimer(const boost::asio::any_io_executor& executor, clock::duration period,
                             MissedTicks mode)
    : timer_(executor),
      period_(std::max(period, clock::duration(1))),
      mode_(mode),
      start_(clock::now()),
      next_(start_) {}

boost::asio::awaitable<Result<PeriodicTimer::clock::time_point>> PeriodicTimer::tick() {
  // A due time already past makes the wait complete at once, which is how Burst catches up.
  timer_.expires_at(next_);
  auto [ec] = co_await timer_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  if (ec) co_return cancelled_error();
  const clock::time_point delivered = next_;
  next_ = following(delivered, clock::now());
  co_return delivered;
}

PeriodicTimer::clock::time_point PeriodicTimer::following(clock::time_point delivered, clock::time_point now) const {
  const clock::time_point after = add(delivered, period_);
  if (mode_ == MissedTicks::Burst || after > now) return after;
  // Skip: the first multiple of the period from the start that lies after now.
  const auto elapsed_periods = (now - start_) / period_;
  // With a 100ms period, tick 1 delivered at 250ms gives 250 / 100 = 2, so 300ms is next.
  return add(start_, mul(period_, elapsed_periods + 1));
}

}  // namespace zorvane::runtime
