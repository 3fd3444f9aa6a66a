// PeriodicTimer: ticks at fixed multiples of its period counted from its
// creation. The first tick is due at once. What happens to ticks missed while
// the owner was busy is the timer's mode:
//
// - MissedTicks::Skip: a late tick is delivered once, at once, and the next
//   falls on the next multiple of the period after that moment (the missed
//   ones are dropped). For loops that want "at most one run per period".
// - MissedTicks::Burst: every missed tick is delivered, at once, one per
//   missed period, until the timer has caught up; the schedule never shifts.
//
//   PeriodicTimer timer(co_await this_coro::executor, 5s, MissedTicks::Skip);
//   while (true) {
//     auto tick = co_await timer.tick();
//     if (!tick) co_return;              // cancelled_error(): we were cancelled
//     run_pass();
//   }
//
// tick() yields the tick's scheduled time, or cancelled_error() when the
// waiting coroutine is cancelled (the tick is not consumed then: the next
// tick() waits for the same one). One waiter at a time; not thread-safe.
// A period below one nanosecond is taken as one nanosecond.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>

#include "zorvane/result.h"

namespace zorvane::runtime {

enum class MissedTicks { Skip, Burst };

class PeriodicTimer {
 public:
  using clock = std::chrono::steady_clock;

  PeriodicTimer(const boost::asio::any_io_executor& executor, clock::duration period, MissedTicks mode);

  boost::asio::awaitable<Result<clock::time_point>> tick();

  clock::duration period() const { return period_; }
  MissedTicks mode() const { return mode_; }
  // When the timer was created: tick k is due at start() + k × period().
  clock::time_point start() const { return start_; }
  // When the next tick is due.
  clock::time_point next() const { return next_; }

 private:
  // The due time of the tick after the one just delivered at `now`.
  clock::time_point following(clock::time_point delivered, clock::time_point now) const;

  boost::asio::steady_timer timer_;
  clock::duration period_;
  MissedTicks mode_;
  clock::time_point start_;
  clock::time_point next_;
};

}  // namespace zorvane::runtime
