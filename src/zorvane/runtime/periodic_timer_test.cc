#include "zorvane/runtime/periodic_timer.h"

#include <gtest/gtest.h>

#include <vector>

#include "support/run_async.h"

namespace zorvane::runtime {
namespace {

using boost::asio::awaitable;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Long enough that a loaded machine (a sanitizer build beside other test
// programs) still delivers the first tick within one period: a first tick
// late by a whole period is itself a missed tick and changes the schedule.
constexpr auto kPeriod = 100ms;

// Takes the first tick, stays busy for 2.5 periods, then takes three more;
// returns every tick's scheduled time as a count of periods from the start.
awaitable<std::vector<long>> ticks_after_a_late_start(MissedTicks mode) {
  PeriodicTimer timer(co_await boost::asio::this_coro::executor, kPeriod, mode);
  std::vector<long> at;
  auto record = [&](const Result<Clock::time_point>& t) {
    EXPECT_TRUE(t.ok());
    const auto offset = t.value() - timer.start();
    EXPECT_EQ(offset % kPeriod, Clock::duration::zero()) << "ticks fall on multiples of the period";
    at.push_back(static_cast<long>(offset / kPeriod));
  };
  record(co_await timer.tick());
  const auto busy_until = timer.start() + 5 * kPeriod / 2;
  (void)co_await sleep_until(busy_until);
  for (int i = 0; i < 3; ++i) record(co_await timer.tick());
  co_return at;
}

TEST(PeriodicTimer, FirstTickIsImmediate) {
  Runtime rt(2);
  auto delay = testing::run_async(rt, []() -> awaitable<Clock::duration> {
    PeriodicTimer timer(co_await boost::asio::this_coro::executor, 1h, MissedTicks::Skip);
    auto t = co_await timer.tick();
    EXPECT_TRUE(t.ok());
    co_return t.value() - timer.start();
  }());
  EXPECT_EQ(delay, Clock::duration::zero());
}

TEST(PeriodicTimer, BurstDeliversEveryMissedTick) {
  Runtime rt(2);
  // Ticks 1 and 2 fell due while busy and come at once; tick 3 is on time.
  EXPECT_EQ(testing::run_async(rt, ticks_after_a_late_start(MissedTicks::Burst)), (std::vector<long>{0, 1, 2, 3}));
}

TEST(PeriodicTimer, SkipDeliversOneLateTickThenReturnsToTheGrid) {
  Runtime rt(2);
  auto at = testing::run_async(rt, ticks_after_a_late_start(MissedTicks::Skip));
  ASSERT_EQ(at.size(), 4u);
  EXPECT_EQ(at[0], 0);
  EXPECT_EQ(at[1], 1);  // the late tick, once
  // Tick 2 is skipped; the next lies on a later multiple (3, or more if the
  // machine was slower than 2.5 periods), and the schedule goes on from there.
  EXPECT_GE(at[2], 3);
  EXPECT_EQ(at[3], at[2] + 1);
}

}  // namespace
}  // namespace zorvane::runtime
