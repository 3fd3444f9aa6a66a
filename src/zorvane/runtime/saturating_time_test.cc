/*
 * Pins saturating time arithmetic at the edges of 64-bit nanoseconds, about 292 years either way,
 * and checks that results within range stay exact. One years500k tick is about 1.6e22 ns against a
 * limit of 9.2e18, so scaling it before checking its range would overflow. The first test works on
 * clock time points, the second on bare durations.
 */
#include "zorvane/runtime/saturating_time.h"

#include <gtest/gtest.h>

#include <limits>

namespace zorvane::runtime {
namespace {

using namespace std::chrono;
using years500k = duration<std::int64_t, std::ratio<31556952LL * 500000>>;

TEST(SaturatingTime, AddClampsInsteadOfOverflowing) {
  const auto steady = steady_clock::now();
  EXPECT_EQ(add(steady, years500k(1)), steady_clock::time_point::max());
  EXPECT_EQ(add(steady, -years500k(1)), steady_clock::time_point::min());
  EXPECT_EQ(add(steady, hours::max()), steady_clock::time_point::max());
  // Both operands are in range here; it is the sum that overflows.
  EXPECT_EQ(add(steady_clock::time_point::max(), nanoseconds(1)), steady_clock::time_point::max());

  const auto wall = system_clock::now();
  EXPECT_EQ(add(wall, years500k(1)), system_clock::time_point::max());
  EXPECT_EQ(add(wall, -years500k(1)), system_clock::time_point::min());

  // Ordinary sums are exact.
  EXPECT_EQ(add(steady, seconds(5)), steady + seconds(5));
  EXPECT_EQ(add(wall, -milliseconds(1500)), wall - milliseconds(1500));
  EXPECT_EQ(add(steady, nanoseconds(1999)), steady + nanoseconds(1999));
}

TEST(SaturatingTime, CastAndMultiplyClamp) {
  EXPECT_EQ(saturating_cast<nanoseconds>(years500k(1)), nanoseconds::max());
  EXPECT_EQ(saturating_cast<nanoseconds>(-years500k(1)), nanoseconds::min());
  EXPECT_EQ(saturating_cast<nanoseconds>(seconds(3)), nanoseconds(3'000'000'000));
  EXPECT_EQ(saturating_cast<seconds>(milliseconds(2999)), seconds(2));   // truncates like duration_cast
  EXPECT_EQ(saturating_cast<seconds>(milliseconds(-2999)), seconds(-2));
  // Three ticks of 2/3 s make 2 s. Dividing before multiplying would give 666 ms a tick, 1998 in
  // all.
  EXPECT_EQ(saturating_cast<milliseconds>(duration<std::int64_t, std::ratio<2, 3>>(3)), milliseconds(2000));

  EXPECT_EQ(mul(seconds(5), 3), seconds(15));
  // About 3.3e14, which fits as seconds but not as nanoseconds, so the product must be formed in
  // the duration's own unit.
  EXPECT_EQ(mul(seconds(300), std::uint64_t{1} << 40), seconds(300LL << 40));
  EXPECT_EQ(mul(nanoseconds::max() / 2, 3), nanoseconds::max());
  EXPECT_EQ(mul(nanoseconds(-5), std::numeric_limits<std::int64_t>::max()), nanoseconds::min());
  EXPECT_EQ(mul(seconds(7), -2), seconds(-14));
}

}  // namespace
}  // namespace zorvane::runtime
