// What a pass's health check writes: the marker file when the health state
// changes, memory only when a check just moves its times; the views and the
// next passes see every check either way.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "support/reconciler_harness.h"
#include "support/run_async.h"
#include "zorvane/reconciler/loop/reconciler.h"

namespace zorvane::reconciler {
using manifest::Manifest;

namespace {

using namespace std::chrono_literals;
using testing::binary_service;
using testing::manifest_of;
using testing::ReconcilerHarness;

TEST(HealthSave, TheFileIsWrittenWhenTheStateChangesAndEveryCheckIsSeen) {
  ReconcilerHarness h;
  const Manifest manifest = manifest_of({binary_service("svc", 18080)});
  h.set_manifest(manifest);
  h.discover_stored_as_live(manifest);
  ASSERT_EQ(h.pass().front().action, ReconcileAction::Start);
  auto store = h.reconciler->store();
  InstanceMarker started = h.marker("svc").value();
  started.health.next_check = h.clock.now();  // the first check due at once
  ASSERT_TRUE(store->save_blocking(started).ok());
  const auto on_disk = [&] { return store->load_marker_from_file(store->marker_path("svc")).value().health; };

  // Each step: the probe's answer, and whether the file then holds it.
  HealthInfo failing;
  failing.status = HealthStatus::unhealthy("connection refused");
  failing.consecutive_failures = 1;
  struct Step {
    const char* what;
    HealthInfo answer;
    bool written;
  };
  HealthInfo healthy;
  healthy.status = HealthStatus::healthy();
  std::vector<Step> steps = {
      {"unknown to healthy", healthy, true},
      {"healthy again", healthy, false},
      {"and again", healthy, false},
      {"unhealthy", failing, true},
      {"unhealthy once more", failing, false},
      {"failing twice", failing, true},
      {"healthy after failures", healthy, true},
  };
  steps[5].answer.consecutive_failures = 2;
  HealthInfo written = on_disk();
  // The record a pass keeps of an answer: its next check counted from the
  // pass's start (the clock stands still through it), less a tenth of a pass.
  const auto recorded = [&h](HealthInfo answer) {
    answer.next_check = *answer.next_check - std::min<std::chrono::nanoseconds>(h.reconciler->interval() / 10, 1s);
    return answer;
  };
  for (Step& step : steps) {
    SCOPED_TRACE(step.what);
    h.clock.advance(10s);
    step.answer.last_check = h.clock.now();
    step.answer.next_check = h.clock.now() + 10s;
    h.health->answer(step.answer);
    ASSERT_EQ(h.pass().front().action, ReconcileAction::HealthCheck);
    if (step.written) written = recorded(step.answer);
    EXPECT_EQ(on_disk(), written);
    EXPECT_EQ(h.marker("svc")->health, recorded(step.answer));
    const std::optional<ServiceInstance> view = testing::run_async(h.rt, h.reconciler->get_service("svc"));
    ASSERT_TRUE(view.has_value());
    EXPECT_EQ(view->status.health, recorded(step.answer));
    // Not due again before its next_check: the kept time counts.
    EXPECT_NE(h.pass().front().action, ReconcileAction::HealthCheck);
  }
}

}  // namespace
}  // namespace zorvane::reconciler
