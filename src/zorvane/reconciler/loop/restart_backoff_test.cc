/*
 * Checks the back-off arithmetic, the growth of a restart record, saturation at the numeric limits
 * and the moment a healthy check ends a record. The tests pass fixed timestamps as the current
 * time, so they compare exact values and never sleep.
 */
#include "zorvane/reconciler/loop/restart_backoff.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "zorvane/utils/duration.h"

namespace zorvane::reconciler {
using manifest::RestartConfig;

namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

RestartConfig policy(std::string delay, std::string max_delay) {
  RestartConfig c;
  c.delay = std::move(delay);
  c.max_delay = std::move(max_delay);
  return c;
}

struct BackoffRow {
  std::string delay;
  std::string max_delay;
  std::uint32_t n;
  nanoseconds wait;
};

TEST(RestartBackoff, DoublesFromTheDelayUpToTheCap) {
  // The row with n = 4000000000 finishes quickly because the loop leaves once five doublings have
  // passed the cap. In the 64 row, 1 s reaches 16 s after four doublings and is cut to 10 s.
  const BackoffRow rows[] = {
      {"15s", "5m", 0, 0s},    {"15s", "5m", 1, 15s},  {"15s", "5m", 2, 30s},
      {"15s", "5m", 3, 60s},   {"15s", "5m", 4, 120s}, {"15s", "5m", 5, 240s},
      {"15s", "5m", 6, 300s},  {"15s", "5m", 4000000000u, 300s},
      {"1s", "10s", 64, 10s},  // 2^63 seconds would overflow
      {"0s", "5m", 5, 0s},
  };
  for (const BackoffRow& row : rows) {
    EXPECT_EQ(backoff_after(policy(row.delay, row.max_delay), row.n), row.wait)
        << row.delay << " " << row.max_delay << " n=" << row.n;
  }
}

TEST(RestartBackoff, EachRestartForFailureCountsAndPushesTheNextOneOut) {
  const RestartConfig config = policy("15s", "5m");
  const Timestamp t0 = Timestamp(std::chrono::seconds(1'700'000'000));
  RestartInfo info;
  const nanoseconds waits[] = {15s, 30s, 60s, 120s, 240s, 300s, 300s};
  Timestamp t = t0;
  for (std::uint32_t i = 0; i < std::size(waits); ++i) {
    // Each result is fed back in, so the count carries over and selects the next wait.
    info = record_restart(info, config, t);
    EXPECT_EQ(info.count, i + 1);
    EXPECT_EQ(info.consecutive_failures, i + 1);
    EXPECT_EQ(info.last_restart, t);
    EXPECT_EQ(info.next_eligible, t + waits[i]) << "restart " << i + 1;
    // The next failure falls exactly when the restart becomes eligible, so the expected times add
    // up: t0 + 15 s, then t0 + 45 s, then t0 + 105 s.
    t = *info.next_eligible;
  }
}

TEST(RestartBackoff, SaturatesInsteadOfOverflowing) {
  RestartInfo info;
  info.count = UINT32_MAX;
  info.consecutive_failures = UINT32_MAX;
  // The clock starts one second below the latest storable time, so a wait longer than that has to
  // be clamped to the limit.
  const RestartInfo after = record_restart(info, policy("500000y", "500000y"), kLatestStorableTimestamp - 1s);
  EXPECT_EQ(after.count, UINT32_MAX);
  EXPECT_EQ(after.consecutive_failures, UINT32_MAX);
  EXPECT_EQ(after.next_eligible, kLatestStorableTimestamp);
}

TEST(RestartBackoff, AHealthyCheckEndsTheRecordOnlyMaxDelayAfterTheLastRestart) {
  const RestartConfig config = policy("15s", "5m");
  const Timestamp t0 = Timestamp(std::chrono::seconds(1'700'000'000));
  const RestartInfo restarted = record_restart(RestartInfo{}, config, t0);
  EXPECT_FALSE(healthy_check_resets(RestartInfo{}, config, t0 + 1h));
  // The boundary is inclusive: one nanosecond short of max_delay keeps the record, exactly
  // max_delay ends it.
  EXPECT_FALSE(healthy_check_resets(restarted, config, t0 + 5min - 1ns));
  EXPECT_TRUE(healthy_check_resets(restarted, config, t0 + 5min));
  // A count with no last_restart makes the record differ from an empty one, which takes the branch
  // for unstamped records.
  RestartInfo unstamped;
  unstamped.count = 2;
  EXPECT_TRUE(healthy_check_resets(unstamped, config, t0));
}

}  // namespace
}  // namespace zorvane::reconciler
