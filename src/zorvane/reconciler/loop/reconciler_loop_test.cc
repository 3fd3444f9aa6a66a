// The loop's lifecycle over fakes, with an interval of one second: start and
// its refusal, stop with and without a loop, the heartbeat's hang test, the
// marks of services stopped on request, and a stop that leaves nothing
// running behind a slow start.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "support/reconciler_harness.h"
#include "support/run_async.h"
#include "zorvane/log/log.h"
#include "zorvane/reconciler/loop/reconciler.h"

namespace zorvane::reconciler {
using manifest::Manifest;

namespace {

using namespace std::chrono_literals;
using log::CaptureSink;
using log::Level;
using testing::binary_service;
using testing::manifest_of;
using testing::ReconcilerHarness;

struct LoopHarness : ReconcilerHarness {
  explicit LoopHarness(ReconcilerLimits limits = {}, std::size_t parallel = 3, std::string interval = "1s")
      : ReconcilerHarness(limits, parallel, std::move(interval)) {}
  Result<void> start() { return testing::run_async(rt, reconciler->start()); }
  Result<void> stop() { return testing::run_async(rt, reconciler->stop()); }
  bool is_running() { return testing::run_async(rt, reconciler->is_running()); }
  void eventually(std::function<bool()> condition) {
    testing::run_async(rt, testing::eventually(std::move(condition)));
  }
};

TEST(Loop, ASecondStartIsRefusedAndTheFirstLoopGoesOn) {
  LoopHarness h;
  CaptureSink sink;
  ASSERT_TRUE(h.start().ok());
  const Result<void> again = h.start();
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().to_string(), "State error: Reconciler is already running");
  // The first pass runs at once, the next one a second later.
  h.eventually([&] { return h.source->passes() >= 2; });
  EXPECT_TRUE(h.is_running());
  EXPECT_TRUE(sink.contains(Level::Info, "Reconciliation loop started with interval: 1s"));
  ASSERT_TRUE(h.stop().ok());
  EXPECT_FALSE(h.is_running());
  EXPECT_TRUE(sink.contains(Level::Info, "Reconciliation loop cancelled"));
}

TEST(Loop, StopWithoutALoopStopsAllServicesAndSucceeds) {
  LoopHarness h;
  CaptureSink sink;
  ASSERT_TRUE(h.stop().ok());
  std::vector<std::string> lines;
  for (const log::Event& e : sink.events()) {
    if (e.target == "zorvane::reconciler::reconciler") lines.push_back(e.message);
  }
  EXPECT_THAT(lines, ::testing::ElementsAre("Stopping reconciliation loop", "Reconciliation loop stopped",
                                            "Stopping all services", "No services to stop"));
}

TEST(Loop, AHungPassMakesTheLoopCountAsNotRunning) {
  LoopHarness h;
  CaptureSink sink;
  runtime::CancelToken gate;
  h.source->block(gate);
  ASSERT_TRUE(h.is_running() == false);
  ASSERT_TRUE(h.start().ok());
  h.eventually([&] { return h.source->passes() == 1; });
  // Three intervals since the heartbeat still count as running; more do not.
  h.clock.advance(3s);
  EXPECT_TRUE(h.is_running());
  h.clock.advance(1ms);
  EXPECT_FALSE(h.is_running());
  EXPECT_TRUE(sink.contains(Level::Warn,
                            "Reconciliation loop appears HUNG (last heartbeat 3 seconds ago, max allowed 3s)"));
  // Only stop clears the slot of a hung loop.
  EXPECT_EQ(h.start().error().to_string(), "State error: Reconciler is already running");
  gate.cancel();
  ASSERT_TRUE(h.stop().ok());
}

TEST(Loop, SetManifestWaitsForARunningPass) {
  LoopHarness h;
  runtime::CancelToken gate;
  h.actions->hold("svc", gate);
  h.set_manifest(manifest_of({binary_service("svc")}));
  std::atomic<bool> pass_done{false};
  std::atomic<bool> set_done{false};
  std::thread pass([&] {
    (void)h.pass();
    pass_done = true;
  });
  h.eventually([&] { return h.actions->count("start", "svc") == 1; });
  std::thread set([&] {
    h.set_manifest(manifest_of({}));
    set_done = true;
  });
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(set_done.load());
  gate.cancel();
  pass.join();
  set.join();
  EXPECT_TRUE(pass_done && set_done);
  EXPECT_EQ(testing::run_async(h.rt, h.reconciler->get_manifest())->services.size(), 0u);
}

// With an interval of an hour, every pass after the first is one the
// manifest hand-over asked for.
TEST(Loop, ANewManifestStartsAPassAtOnce) {
  LoopHarness h({}, 3, "1h");
  ASSERT_TRUE(h.start().ok());
  h.eventually([&] { return h.source->passes() == 1; });
  h.set_manifest(manifest_of({binary_service("svc")}));
  h.eventually([&] { return h.actions->count("start", "svc") == 1; });
  EXPECT_EQ(h.source->passes(), 2);
  ASSERT_TRUE(h.stop().ok());
}

TEST(Loop, ManifestsHandedOverDuringAPassMakeOneMorePass) {
  LoopHarness h({}, 3, "1h");
  ASSERT_TRUE(h.start().ok());
  h.eventually([&] { return h.source->passes() == 1; });
  runtime::CancelToken first_gate;
  h.source->block(first_gate);
  h.reconciler->request_pass();
  h.eventually([&] { return h.source->passes() == 2; });
  // The pass is in its discovery, which holds no lock: each hand-over returns.
  h.set_manifest(manifest_of({binary_service("a")}));
  h.set_manifest(manifest_of({binary_service("b")}));
  h.set_manifest(manifest_of({binary_service("c")}));
  runtime::CancelToken second_gate;
  h.source->block(second_gate);
  first_gate.cancel();
  h.eventually([&] { return h.source->passes() == 3; });
  second_gate.cancel();
  h.eventually([&] { return h.actions->count("start", "c") == 1; });
  EXPECT_EQ(h.source->passes(), 3);
  EXPECT_EQ(h.actions->count("start", "a") + h.actions->count("start", "b"), 0u);
  ASSERT_TRUE(h.stop().ok());
}

TEST(Loop, EveryLoopStartClearsTheMarks) {
  LoopHarness h;
  h.reconciler->mark_stopped("a");
  h.reconciler->mark_stopped("b");
  ASSERT_TRUE(h.start().ok());
  EXPECT_TRUE(h.reconciler->stopped_services().empty());
}

TEST(Loop, StopLeavesNothingRunningBehindASlowStart) {
  ReconcilerLimits limits;
  limits.loop_stop_wait = 300ms;
  LoopHarness h(limits, 1);
  CaptureSink sink;
  runtime::CancelToken gate;
  h.actions->hold("a-slow", gate);
  const Manifest manifest = manifest_of({binary_service("a-slow"), binary_service("b-next")});
  h.set_manifest(manifest);
  h.discover_stored_as_live(manifest);
  ASSERT_TRUE(h.start().ok());
  h.eventually([&] { return h.reconciler->start_in_flight("a-slow"); });

  std::atomic<bool> stopped{false};
  Result<void> outcome = ok();
  std::thread stopper([&] {
    outcome = h.stop();
    stopped = true;
  });
  h.eventually([&] { return sink.contains(Level::Warn, "Reconciliation task did not finish within timeout"); });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(stopped.load());  // it waits for the start under way
  gate.cancel();
  stopper.join();
  ASSERT_TRUE(outcome.ok()) << outcome.error();

  // What the slow start brought up was stopped; nothing else came up.
  EXPECT_EQ(h.actions->count("start", "a-slow"), 1u);
  EXPECT_EQ(h.actions->count("stop", "a-slow"), 1u);
  EXPECT_FALSE(h.marker("a-slow").has_value());
  EXPECT_EQ(h.actions->count("start", "b-next"), 0u);
  EXPECT_FALSE(h.marker("b-next").has_value());
}

// A start under way when the stop begins, that ends while the stop of
// everything looks (after its discovery listed the markers, as a clean-up
// waiting for the service's lock sees it): what it brought up is stopped too.
TEST(Loop, AStartThatEndsWhileTheStopOfEverythingLooksIsStoppedToo) {
  LoopHarness h;
  runtime::CancelToken gate;
  h.actions->hold("svc", gate);
  const Manifest manifest = manifest_of({binary_service("svc")});
  h.set_manifest(manifest);
  (void)h.pass();  // the start is begun and left under way
  ASSERT_TRUE(h.reconciler->start_in_flight("svc"));

  std::atomic<int> discoveries{0};
  h.source->set([&]() -> Result<DiscoveredInstances> {
    if (discoveries++ == 0) {
      // Listed before the start's marker is saved, answered after it is.
      gate.cancel();
      while (!h.marker("svc")) std::this_thread::sleep_for(1ms);
      return DiscoveredInstances{};
    }
    DiscoveredInstances found;
    if (h.marker("svc")) found.live.emplace("svc", testing::running_instance(manifest.services.at("svc")));
    return found;
  });
  ASSERT_TRUE(h.stop().ok());
  EXPECT_EQ(h.actions->count("stop", "svc"), 1u);
  EXPECT_FALSE(h.marker("svc").has_value());
}

TEST(Construction, AZeroIntervalIsRefusedBeforeAnyDirectoryIsMade) {
  testing::TempDir dir;
  runtime::Runtime rt(2);
  ReconcilerConfig config = testing::reconciler_config(dir);
  config.reconcile_interval = "0s";
  auto built = testing::run_async(rt, Reconciler::with_config(config, rt.executor()));
  ASSERT_FALSE(built.ok());
  EXPECT_EQ(built.error().to_string(), "Configuration error: Invalid reconcile_interval '0s': must be greater than zero");
  EXPECT_FALSE(std::filesystem::exists(dir / "data"));
}

TEST(Construction, BuildsTheStoreAndStartsIdle) {
  LoopHarness h;
  EXPECT_TRUE(std::filesystem::is_directory(h.dir / "data" / "services"));
  EXPECT_FALSE(h.is_running());
  EXPECT_FALSE(testing::run_async(h.rt, h.reconciler->get_manifest()).has_value());
  EXPECT_EQ(h.reconciler->interval(), 1s);
}

}  // namespace
}  // namespace zorvane::reconciler
