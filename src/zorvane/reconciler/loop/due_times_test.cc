// Due times on the monotonic clock, as a table: what is left of a due time
// after the wall clock is stepped either way, and how a due time first seen
// is read.
#include "zorvane/reconciler/loop/due_times.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <vector>

#include "support/reconciler_harness.h"

namespace zorvane::reconciler {
namespace {

using namespace std::chrono_literals;

TEST(DueTimes, WhatIsLeftFollowsTheMonotonicClockWhateverTheWallClockDoes) {
  struct Case {
    const char* name;
    bool set = true;                        // set by a check now, else first seen
    std::chrono::nanoseconds ahead = 10s;   // the due time from now when set or seen
    std::chrono::nanoseconds longest = 10s;
    std::chrono::nanoseconds step = 0s;     // of the wall clock afterwards
    std::chrono::nanoseconds passes = 0s;   // time that passes afterwards
    std::chrono::nanoseconds left{};        // what is left of it then
  };
  const std::vector<Case> cases = {
      {"set, nothing happens", true, 10s, 10s, 0s, 0s, 10s},
      {"set, 4 s pass", true, 10s, 10s, 0s, 4s, 6s},
      {"set, the clock stepped back an hour", true, 10s, 10s, -1h, 4s, 6s},
      {"set, the clock stepped on an hour", true, 10s, 10s, 1h, 4s, 6s},
      {"set, past due", true, 10s, 10s, -1h, 11s, 0s},
      {"first seen within its longest", false, 10s, 10s, 0s, 0s, 10s},
      {"first seen, then stepped back", false, 10s, 10s, -30s, 3s, 7s},
      {"first seen further ahead than its longest: due now", false, 1h, 10s, 0s, 0s, 0s},
      {"first seen in the past: due now", false, -5s, 10s, 0s, 0s, 0s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ManualClock clock;
    DueTimes due(clock.steady_function());
    const DueKey key{"svc", DueKind::HealthCheck};
    const Timestamp at = clock.now() + c.ahead;
    if (c.set) {
      due.set(key, at, c.ahead);
    } else {
      (void)due.rebased(key, at, c.longest, clock.now());
    }
    clock.step(c.step);
    clock.advance(c.passes);
    const Timestamp now = clock.now();
    EXPECT_EQ(due.rebased(key, at, c.longest, now) - now, c.left);
  }
}

TEST(DueTimes, NeverStaysNeverAndAnotherTimeIsReadAfresh) {
  testing::ManualClock clock;
  DueTimes due(clock.steady_function());
  const DueKey key{"svc", DueKind::Restart};
  EXPECT_EQ(due.rebased(key, Timestamp::max(), 10s, clock.now()), Timestamp::max());

  due.set(key, clock.now() + 10s, 10s);
  clock.step(-1h);
  // The record now holds another time (a new restart wrote it): read afresh.
  const Timestamp other = clock.now() + 5s;
  EXPECT_EQ(due.rebased(key, other, 10s, clock.now()), other);

  // A service that left the manifest is forgotten; one that stays is kept.
  const DueKey kept{"kept", DueKind::HealthCheck};
  due.set(kept, clock.now() + 10s, 10s);
  due.keep_only({"kept"});
  clock.step(1h);
  EXPECT_EQ(due.rebased(kept, clock.now() - 1h + 10s, 10s, clock.now()) - clock.now(), 10s);
  EXPECT_EQ(due.rebased(key, other, 10s, clock.now()), clock.now());  // first seen again, in the past: due now
}

}  // namespace
}  // namespace zorvane::reconciler
