/*
 * Runs the restart rule through a table of modes, counts and eligible times against one fixed
 * instant, checking the answer together with the single log event that explains it. A last test
 * takes the overload that reads the clock itself.
 */
#include "zorvane/reconciler/state/policy.h"

#include <gtest/gtest.h>

#include "zorvane/log/log.h"

namespace zorvane::reconciler {
using manifest::RestartConfig;
using manifest::RestartMode;

namespace {

using namespace std::chrono_literals;

TEST(PolicyEnforcer, ShouldRestartFollowsModeCountAndEligibleTime) {
  // A fixed instant makes the printed times predictable: one second later reads 09:15:41.104322.
  const Timestamp now = parse_rfc3339("2025-03-04T09:15:40.104322Z").value();
  struct Case {
    RestartMode mode;
    std::uint32_t attempts, count;
    std::optional<Timestamp> next_eligible;
    bool allowed;
    log::Level level;
    const char* message;
  };
  const char* eligible = "Service is eligible for restart";
  // The row with 7 of 3 restarts and a future time breaks both rules, and its message shows that
  // the count is checked first. The 1ns and equal-to-now rows pin the boundary of the time check.
  const Case cases[] = {
      {RestartMode::Never, 3, 0, {}, false, log::Level::Debug, "Restarts not allowed: mode=Never, attempts=0/3"},
      {RestartMode::Limited, 0, 0, {}, false, log::Level::Debug, "Restarts not allowed: mode=Limited, attempts=0/0"},
      {RestartMode::Limited, 3, 0, {}, true, log::Level::Info, eligible},
      {RestartMode::Limited, 3, 2, {}, true, log::Level::Info, eligible},
      {RestartMode::Limited, 3, 3, {}, false, log::Level::Debug, "Restarts not allowed: mode=Limited, attempts=3/3"},
      {RestartMode::Limited, 3, 7, now + 1s, false, log::Level::Debug,
       "Restarts not allowed: mode=Limited, attempts=7/3"},
      {RestartMode::Always, 0, 1000, {}, true, log::Level::Info, eligible},
      {RestartMode::Always, 3, 0, now + 1s, false, log::Level::Debug,
       "Not eligible for restart until 2025-03-04 09:15:41.104322 UTC"},
      {RestartMode::Limited, 3, 0, now + 1ns, false, log::Level::Debug,
       "Not eligible for restart until 2025-03-04 09:15:40.104322001 UTC"},
      {RestartMode::Limited, 3, 0, now, true, log::Level::Info, eligible},
      {RestartMode::Always, 3, 0, now - 1h, true, log::Level::Info, eligible},
  };
  const PolicyEnforcer policy;
  for (const Case& c : cases) {
    RestartConfig config;
    config.mode = c.mode;
    config.attempts = c.attempts;
    RestartInfo info;
    info.count = c.count;
    info.next_eligible = c.next_eligible;
    // Made anew for each case, so that events of an earlier row are not counted.
    log::CaptureSink sink;
    EXPECT_EQ(policy.should_restart(config, info, now), c.allowed) << c.message;
    const auto events = sink.events();
    // Has to stop the test here, since events[0] below needs an element.
    ASSERT_EQ(events.size(), 1u) << c.message;
    EXPECT_EQ(events[0].level, c.level);
    EXPECT_EQ(events[0].target, "zorvane::reconciler::policy");
    EXPECT_EQ(events[0].message, c.message);
  }
}

TEST(PolicyEnforcer, FreshBookkeepingWithDefaultPolicyIsEligibleNow) {
  // Fails if the default mode became Never or a new RestartInfo carried a future next_eligible.
  EXPECT_TRUE(PolicyEnforcer().should_restart(RestartConfig{}, RestartInfo{}));
}

}  // namespace
}  // namespace zorvane::reconciler
