// Restart bookkeeping over passes: a service that keeps dying is restarted
// with growing waits and within its attempts, a start that keeps failing is
// retried with the same back-off, and the record ends on a late enough
// healthy check, a configuration change or leaving the manifest.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/reconciler_harness.h"
#include "support/run_async.h"
#include "zorvane/log/log.h"
#include "zorvane/reconciler/loop/reconciler.h"
#include "zorvane/utils/duration.h"

namespace zorvane::reconciler {
using manifest::Manifest;
using manifest::RestartMode;
using manifest::Service;
using manifest::ServiceConfig;

namespace {

using namespace std::chrono_literals;
using testing::binary_service;
using testing::manifest_of;
using testing::ReconcilerHarness;

Service dying(RestartMode mode, std::uint32_t attempts = 3, std::string delay = "15s", std::string max = "60s") {
  Service s = binary_service("svc");
  s.restart.mode = mode;
  s.restart.attempts = attempts;
  s.restart.delay = std::move(delay);
  s.restart.max_delay = std::move(max);
  return s;
}

// The one result of a pass over a one-service manifest.
ReconcileResult only(const std::vector<ReconcileResult>& results) {
  EXPECT_EQ(results.size(), 1u);
  return results.empty() ? ReconcileResult{} : results.front();
}

struct Harness : ReconcilerHarness {
  explicit Harness(const Service& service) : manifest(manifest_of({service})) {
    set_manifest(manifest);
    discover_stored_as_live(manifest);
  }
  Manifest manifest;
};

// A crashing service checked every 10 s over the default check's port.
Service checked_every_10s() {
  Service service = dying(RestartMode::Always, 3, "15s", "5m");
  service.health_check.interval = "10s";
  std::get<ServiceConfig::Binary>(service.config.value).port = 18080;
  return service;
}

// The stored marker's next check set to `at`.
void set_next_check(Harness& h, Timestamp at) {
  auto marker = h.marker("svc");
  ASSERT_TRUE(marker.has_value());
  marker->health.next_check = at;
  ASSERT_TRUE(h.reconciler->store()->save_blocking(*marker).ok());
}

TEST(RestartBookkeeping, ADyingServiceIsRestartedAfter15Then30Then60SecondsCappedAtMaxDelay) {
  Harness h(dying(RestartMode::Always));
  ASSERT_EQ(only(h.pass()).action, ReconcileAction::Start);

  const std::chrono::seconds waits[] = {0s, 15s, 30s, 60s, 60s};
  for (std::uint32_t i = 0; i < std::size(waits); ++i) {
    h.kill("svc");
    if (waits[i] > 0s) {
      h.clock.advance(waits[i] - 1s);
      const ReconcileResult early = only(h.pass());
      EXPECT_EQ(early.action, ReconcileAction::Nothing) << "restart " << i + 1;
      EXPECT_EQ(early.new_state, ServiceState::Failed);
      h.clock.advance(1s);
    }
    const ReconcileResult r = only(h.pass());
    EXPECT_EQ(r, (ReconcileResult{"svc", ReconcileAction::Restart, true, std::nullopt, ServiceState::Failed,
                                  ServiceState::Running}))
        << "restart " << i + 1;
    // The record lives on in the new marker.
    const auto marker = h.marker("svc");
    ASSERT_TRUE(marker.has_value());
    EXPECT_EQ(marker->restart.count, i + 1);
    EXPECT_EQ(marker->restart.consecutive_failures, i + 1);
    EXPECT_EQ(marker->restart.last_restart, h.clock.now());
    const std::chrono::seconds next = i + 1 < std::size(waits) ? waits[i + 1] : 60s;
    EXPECT_EQ(marker->restart.next_eligible, h.clock.now() + next);
  }
  EXPECT_EQ(h.actions->count("start", "svc"), 1u + std::size(waits));
}

TEST(RestartBookkeeping, LimitedThreeStopsAfterThreeRestartsAndNeverStaysDown) {
  struct Row {
    RestartMode mode;
    std::uint32_t restarts;
  };
  for (const Row row : {Row{RestartMode::Limited, 3}, Row{RestartMode::Never, 0}}) {
    Harness h(dying(row.mode, 3, "1s", "1s"));
    ASSERT_EQ(only(h.pass()).action, ReconcileAction::Start);
    std::uint32_t restarts = 0;
    for (int death = 0; death < 5; ++death) {
      if (h.marker("svc")) h.kill("svc");
      h.clock.advance(2s);
      const ReconcileResult r = only(h.pass());
      if (r.action == ReconcileAction::Restart) {
        ++restarts;
        continue;
      }
      EXPECT_EQ(r.action, ReconcileAction::Nothing);
      EXPECT_TRUE(r.success);
      EXPECT_EQ(r.previous_state, ServiceState::Failed);
      EXPECT_EQ(r.new_state, ServiceState::Failed);
    }
    EXPECT_EQ(restarts, row.restarts) << to_string(row.mode);
    EXPECT_EQ(h.actions->count("start", "svc"), 1u + row.restarts);
  }
}

TEST(RestartBookkeeping, AFailingStartIsRetriedWithTheBackOffAndAtOnceForANewManifest) {
  Harness h(dying(RestartMode::Never));
  h.actions->fail_start("svc", ZorvaneError::network("connection refused"));
  log::CaptureSink sink;
  const ReconcileResult failed{"svc", ReconcileAction::Start, false, "Network error: connection refused",
                               ServiceState::Stopped, ServiceState::Failed};
  // A pass that waits out the back-off tries nothing, so nothing fails (the
  // loop logs a failed result at ERROR): it says so at DEBUG only, and the
  // service still shows Failed with the last error.
  const ReconcileResult waiting{"svc", ReconcileAction::Nothing, true, std::nullopt, ServiceState::Stopped,
                                ServiceState::Failed};

  // Attempts at 0 s, 15 s, 45 s (15 + 30); the passes between them wait.
  const std::chrono::seconds steps[] = {0s, 14s, 1s, 29s, 1s};
  const std::size_t attempts_after[] = {1, 1, 2, 2, 3};
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    h.clock.advance(steps[i]);
    const bool attempt = i == 0 || attempts_after[i] != attempts_after[i - 1];
    EXPECT_EQ(only(h.pass()), attempt ? failed : waiting) << "step " << i;
    EXPECT_EQ(h.actions->count("start", "svc"), attempts_after[i]) << "step " << i;
  }
  EXPECT_TRUE(sink.contains_text("Service 'svc' waits for its next start attempt at "));
  EXPECT_EQ(testing::run_async(h.rt, h.reconciler->get_service("svc"))->status.error_message,
            "Network error: connection refused");

  h.set_manifest(h.manifest);
  h.actions->succeed_start("svc");
  EXPECT_EQ(only(h.pass()).action, ReconcileAction::Start);
  EXPECT_EQ(h.actions->count("start", "svc"), 4u);
  EXPECT_TRUE(h.marker("svc").has_value());
}

TEST(RestartBookkeeping, AnUnhealthyRestartCountsAndAHealthyCheckLateEnoughEndsTheRecord) {
  Service service = dying(RestartMode::Limited, 3, "15s", "5m");
  service.health_check.retries = 1;
  std::get<ServiceConfig::Binary>(service.config.value).port = 18080;  // a port for the default check
  Harness h(service);
  ASSERT_EQ(only(h.pass()).action, ReconcileAction::Start);

  // The check is due and fails at `retries`: restarted in the same pass,
  // counted.
  auto marker = h.marker("svc");
  marker->health.next_check = h.clock.now() - 1s;
  ASSERT_TRUE(h.reconciler->store()->save_blocking(*marker).ok());
  HealthInfo unhealthy;
  unhealthy.status = HealthStatus::unhealthy("HTTP 503");
  unhealthy.consecutive_failures = 1;
  unhealthy.next_check = h.clock.now() + 10s;
  h.health->answer(unhealthy);
  EXPECT_EQ(only(h.pass()).action, ReconcileAction::Restart);
  EXPECT_EQ(h.health->checks(), 1);
  EXPECT_EQ(h.actions->count("restart", "svc"), 1u);
  EXPECT_EQ(h.marker("svc")->restart.count, 1u);

  // A healthy check before max_delay keeps the record, one after ends it.
  HealthInfo healthy;
  healthy.status = HealthStatus::healthy();
  for (const auto& [after, count] : {std::pair{4min, 1u}, std::pair{1min, 0u}}) {
    h.clock.advance(after);
    marker = h.marker("svc");
    marker->health.next_check = h.clock.now() - 1s;
    ASSERT_TRUE(h.reconciler->store()->save_blocking(*marker).ok());
    healthy.next_check = h.clock.now() + 10s;
    h.health->answer(healthy);
    EXPECT_EQ(only(h.pass()).action, ReconcileAction::HealthCheck);
    EXPECT_EQ(h.marker("svc")->restart.count, count);
  }
}

// A check interval at or below the reconcile interval makes a check due at
// every pass; the unhealthy rule still judges each fresh record in its own
// pass, so the failure that reaches `retries` restarts the service there,
// as it does with a longer interval.
TEST(RestartBookkeeping, AnUnhealthyServiceCheckedAtEveryPassIsRestartedByItsLastFailure) {
  for (const char* interval : {"2s", "5s", "30s"}) {
    SCOPED_TRACE(interval);
    Service service = dying(RestartMode::Limited, 3, "15s", "5m");
    service.health_check.interval = interval;
    service.health_check.retries = 3;
    std::get<ServiceConfig::Binary>(service.config.value).port = 18080;  // a port for the default check
    Harness h(service);
    ASSERT_EQ(only(h.pass()).action, ReconcileAction::Start);
    set_next_check(h, h.clock.now());

    std::vector<ReconcileAction> actions;
    for (std::uint32_t failures = 1; failures <= 3; ++failures) {
      const auto wait = parse_duration(interval).value();
      HealthInfo unhealthy;
      unhealthy.status = HealthStatus::unhealthy("Connection refused");
      unhealthy.consecutive_failures = failures;
      unhealthy.last_check = h.clock.now();
      unhealthy.next_check = h.clock.now() + wait;
      h.health->answer(unhealthy);
      actions.push_back(only(h.pass()).action);
      h.clock.advance(wait);
    }
    EXPECT_EQ(actions, (std::vector<ReconcileAction>{ReconcileAction::HealthCheck, ReconcileAction::HealthCheck,
                                                     ReconcileAction::Restart}));
    EXPECT_EQ(h.health->checks(), 3);
    EXPECT_EQ(h.actions->count("restart", "svc"), 1u);
    EXPECT_EQ(h.marker("svc")->restart.count, 1u);
  }
}

// The wall clock stepped back an hour after a check (an NTP correction, a VM
// resumed): the next check still comes one interval later, and a crashing
// service is still restarted after its back-off, both on the monotonic clock;
// no sooner either. The records keep the wall clock's times.
TEST(RestartBookkeeping, ABackwardStepOfTheClockHoldsNoCheckAndNoRestart) {
  Harness h(checked_every_10s());
  ASSERT_EQ(only(h.pass()).action, ReconcileAction::Start);
  set_next_check(h, h.clock.now());
  HealthInfo healthy;
  healthy.status = HealthStatus::healthy();
  healthy.last_check = h.clock.now();
  healthy.next_check = h.clock.now() + 10s;
  h.health->answer(healthy);
  ASSERT_EQ(only(h.pass()).action, ReconcileAction::HealthCheck);

  h.clock.step(-1h);
  h.clock.advance(9s);
  EXPECT_EQ(only(h.pass()).action, ReconcileAction::Nothing);
  h.clock.advance(1s);
  healthy.last_check = h.clock.now();
  healthy.next_check = h.clock.now() + 10s;
  h.health->answer(healthy);
  EXPECT_EQ(only(h.pass()).action, ReconcileAction::HealthCheck);
  EXPECT_EQ(h.health->checks(), 2);

  // Dies, is restarted, dies again: the back-off of 15 s holds across a step back.
  h.kill("svc");
  ASSERT_EQ(only(h.pass()).action, ReconcileAction::Restart);
  h.kill("svc");
  h.clock.step(-1h);
  h.clock.advance(14s);
  EXPECT_EQ(only(h.pass()).action, ReconcileAction::Nothing);
  h.clock.advance(1s);
  EXPECT_EQ(only(h.pass()).action, ReconcileAction::Restart);
  ASSERT_TRUE(h.marker("svc").has_value());
  EXPECT_EQ(h.marker("svc")->restart.count, 2u);
  EXPECT_EQ(h.marker("svc")->restart.last_restart, h.clock.now());  // the stepped wall clock's time
}

// A due time first seen further ahead than it can rightly lie (a marker of
// an agent whose wall clock was stepped back since) is due at once.
TEST(RestartBookkeeping, ADueTimeFurtherAheadThanOneIntervalIsDueNow) {
  Harness h(checked_every_10s());
  ASSERT_EQ(only(h.pass()).action, ReconcileAction::Start);
  for (const auto& [ahead, expected] : {std::pair{10s, ReconcileAction::Nothing},
                                        std::pair{std::chrono::seconds(1h), ReconcileAction::HealthCheck}}) {
    SCOPED_TRACE(ahead.count());
    set_next_check(h, h.clock.now() + ahead);
    HealthInfo healthy;
    healthy.status = HealthStatus::healthy();
    healthy.next_check = h.clock.now() + 10s;
    h.health->answer(healthy);
    EXPECT_EQ(only(h.pass()).action, expected);
  }
}

TEST(RestartBookkeeping, AConfigurationChangeRestartsWithoutCountingAndEndsTheRecord) {
  Harness h(dying(RestartMode::Always));
  ASSERT_EQ(only(h.pass()).action, ReconcileAction::Start);
  h.kill("svc");
  ASSERT_EQ(only(h.pass()).action, ReconcileAction::Restart);
  ASSERT_EQ(h.marker("svc")->restart.count, 1u);

  Service changed = dying(RestartMode::Always);
  changed.source += "?v=2";
  h.set_manifest(manifest_of({changed}));
  h.discover_stored_as_live(manifest_of({changed}));
  EXPECT_EQ(only(h.pass()).action, ReconcileAction::Restart);
  EXPECT_EQ(h.actions->count("restart", "svc"), 1u);
  EXPECT_EQ(h.marker("svc")->restart, RestartInfo{});
}

TEST(RestartBookkeeping, AServiceThatLeftTheManifestComesBackAsANewOne) {
  Harness h(dying(RestartMode::Always));
  ASSERT_EQ(only(h.pass()).action, ReconcileAction::Start);
  h.kill("svc");
  h.set_manifest(manifest_of({}));
  EXPECT_TRUE(h.pass().empty());
  h.set_manifest(h.manifest);
  EXPECT_EQ(only(h.pass()).action, ReconcileAction::Start);
}

TEST(RestartBookkeeping, AServiceStoppedOnRequestThatDiedIsNotRestarted) {
  Harness h(dying(RestartMode::Always));
  ASSERT_EQ(only(h.pass()).action, ReconcileAction::Start);
  h.reconciler->mark_stopped("svc");
  h.kill("svc");
  const ReconcileResult r = only(h.pass());
  EXPECT_EQ(r.action, ReconcileAction::Nothing);
  EXPECT_EQ(r.new_state, ServiceState::Stopped);
  EXPECT_EQ(h.actions->count("start", "svc"), 1u);
}

}  // namespace
}  // namespace zorvane::reconciler
