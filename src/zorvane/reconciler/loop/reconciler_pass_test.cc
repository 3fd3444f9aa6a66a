// The pass over fakes: bounded parallelism, the per-service deadline, the
// orphans after the manifest's services, and the stop of everything.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/reconciler_harness.h"
#include "support/run_async.h"
#include "zorvane/log/log.h"
#include "zorvane/reconciler/loop/reconciler.h"
#include "zorvane/runtime/with_timeout.h"

namespace zorvane::reconciler {
using manifest::Manifest;
using manifest::Service;

namespace {

using namespace std::chrono_literals;
using log::CaptureSink;
using log::Level;
using testing::binary_service;
using testing::manifest_of;
using testing::ReconcilerHarness;

std::vector<Service> services(int n, const std::string& prefix = "svc") {
  std::vector<Service> out;
  for (int i = 0; i < n; ++i) out.push_back(binary_service(prefix + std::to_string(i)));
  return out;
}

DiscoveredInstances live(const std::vector<Service>& running) {
  DiscoveredInstances found;
  for (const Service& s : running) found.live.emplace(s.name, testing::running_instance(s));
  return found;
}

TEST(Pass, WithoutAManifestOnlyDiscovers) {
  ReconcilerHarness h;
  CaptureSink sink;
  h.source->set([] { return Result<DiscoveredInstances>(live({binary_service("left")})); });
  EXPECT_TRUE(h.pass().empty());
  EXPECT_EQ(h.source->passes(), 1);
  EXPECT_TRUE(sink.contains(Level::Info, "Discovered 1 running instances"));
  EXPECT_TRUE(sink.contains(Level::Info, "No manifest set, skipping reconciliation"));
  EXPECT_TRUE(h.actions->calls().empty());
  EXPECT_TRUE(h.reconciler->last_reconcile_started_at().has_value());
}

TEST(Pass, ADiscoveryErrorEndsThePassAfterItsStartWasStamped) {
  ReconcilerHarness h;
  h.set_manifest(manifest_of(services(2)));
  h.source->set([] { return Result<DiscoveredInstances>(ZorvaneError::file_system("/x", "Failed to read")); });
  auto r = testing::run_async(h.rt, h.reconciler->reconcile());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "File system error at '/x': Failed to read");
  EXPECT_EQ(h.reconciler->last_reconcile_started_at(), h.clock.now());
  EXPECT_TRUE(h.actions->calls().empty());
}

// The limits with a per-service deadline of `d`.
ReconcilerLimits deadline_of(std::chrono::nanoseconds d) {
  ReconcilerLimits limits;
  limits.service_deadline = d;
  return limits;
}

// A discovery that finds `service` running, its health check due at `due`.
testing::FakeInstanceSource::Answer running_and_due(const Service& service, Timestamp due) {
  return [service, due] {
    DiscoveredInstances found;
    ServiceInstance instance = testing::running_instance(service);
    instance.status.health.next_check = due;
    found.live.emplace(service.name, instance);
    return Result<DiscoveredInstances>(found);
  };
}

struct ParallelRow {
  std::size_t permits;
  int peak;  // the permits, or the 10 futures when there are more permits
};

class PassParallelism : public ::testing::TestWithParam<ParallelRow> {};

TEST_P(PassParallelism, TwentyFiveServicesRunWithinThePermitsAndTenFutures) {
  ReconcilerHarness h({}, GetParam().permits);
  // Each start waits for as many as may run together (not only for a time,
  // which a busy machine outlasts before the last of them has begun), then
  // takes its time, in which starts beyond the limit would show.
  h.actions->gather(GetParam().peak, 10s);
  h.actions->set_action_time(30ms);
  h.set_manifest(manifest_of(services(25)));
  const std::vector<ReconcileResult> results = h.pass();
  ASSERT_EQ(results.size(), 25u);
  std::set<std::string> names;
  for (const ReconcileResult& r : results) {
    names.insert(r.service_name);
    EXPECT_EQ(r.action, ReconcileAction::Start);
    EXPECT_TRUE(r.success);
    EXPECT_EQ(r.new_state, ServiceState::Running);
  }
  EXPECT_EQ(names.size(), 25u);
  EXPECT_EQ(h.actions->peak(), GetParam().peak);
}

INSTANTIATE_TEST_SUITE_P(Limits, PassParallelism,
                         ::testing::Values(ParallelRow{3, 3}, ParallelRow{25, 10}, ParallelRow{1, 1}));

// A start the pass stops waiting for (its wait ends half an interval, at
// most the deadline, after the pass began) is not cut: it is reported under way,
// later passes leave it alone, and once it ends its service runs.
TEST(Pass, AStartThePassStopsWaitingForIsReportedUnderWayAndNotRepeated) {
  ReconcilerHarness h(deadline_of(1s));
  CaptureSink sink;
  runtime::CancelToken gate;
  h.actions->hold("slow", gate);
  const Manifest manifest = manifest_of({binary_service("a"), binary_service("slow"), binary_service("b")});
  h.set_manifest(manifest);
  h.discover_stored_as_live(manifest);

  const std::vector<ReconcileResult> first = h.pass();
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(first.back(), (ReconcileResult{"slow", ReconcileAction::Start, true, std::nullopt, ServiceState::Stopped,
                                           ServiceState::Starting}));
  EXPECT_FALSE(sink.contains_text("TIMED OUT"));
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(first[i].success) << first[i].service_name;

  // The start goes on: a later pass leaves the service alone, shown Starting.
  ASSERT_TRUE(h.reconciler->start_in_flight("slow"));
  const std::vector<ReconcileResult> second = h.pass();
  for (const ReconcileResult& r : second) {
    if (r.service_name == "slow") {
      EXPECT_EQ(r.action, ReconcileAction::Nothing);
      EXPECT_EQ(r.new_state, ServiceState::Starting);
    }
  }
  EXPECT_TRUE(sink.contains(Level::Debug, "Service 'slow' start still in progress, not acting again"));
  EXPECT_EQ(testing::run_async(h.rt, h.reconciler->get_service("slow"))->status.state, ServiceState::Starting);
  EXPECT_EQ(h.actions->count("start", "slow"), 1u);

  // Once it ends, its marker is there and the next pass sees it running.
  gate.cancel();
  testing::run_async(h.rt, testing::eventually([&] { return !h.reconciler->start_in_flight("slow"); }));
  EXPECT_TRUE(h.marker("slow").has_value());
  for (const ReconcileResult& r : h.pass()) EXPECT_EQ(r.previous_state, ServiceState::Running) << r.service_name;
  EXPECT_EQ(h.actions->count("start", "slow"), 1u);
}

// Nobody waits for a start any more when it fails: it tells of its failure
// itself, once, as the loop tells of a failed result.
TEST(Pass, AStartThatFailsAfterThePassStoppedWaitingTellsItsFailureOnce) {
  ReconcilerHarness h(deadline_of(1s));
  CaptureSink sink;
  runtime::CancelToken gate;
  h.actions->hold("slow", gate);
  h.actions->fail_start("slow", ZorvaneError::network("connection refused"));
  h.set_manifest(manifest_of({binary_service("slow")}));
  EXPECT_EQ(h.pass().front().new_state, ServiceState::Starting);
  gate.cancel();
  const std::string failed = "Service 'slow' Start failed: Network error: connection refused";
  ASSERT_TRUE(testing::wait_until([&] { return sink.contains(Level::Error, failed); }));
  ASSERT_TRUE(testing::wait_until([&] { return !h.reconciler->start_in_flight("slow"); }));
  EXPECT_EQ(sink.count(Level::Error, failed), 1u);
}

// The pass's own step (a probe here) has its deadline, counted from its
// permit: one that outlives it is reported timed out while the others finish.
TEST(Pass, AStepOfThePassThatOutlivesItsDeadlineIsReportedTimedOut) {
  ReconcilerHarness h(deadline_of(1s));
  CaptureSink sink;
  runtime::CancelToken gate;
  h.health->hold(gate);
  const Service checked = binary_service("checked");
  h.set_manifest(manifest_of({binary_service("a"), checked}));
  h.source->set(running_and_due(checked, h.clock.now() - 1s));
  const std::vector<ReconcileResult> results = h.pass();
  gate.cancel();
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results.back(), (ReconcileResult{"checked", ReconcileAction::Nothing, false,
                                             "Reconciliation timed out after 1s", ServiceState::Running,
                                             ServiceState::Running}));
  EXPECT_TRUE(sink.contains(Level::Error, "Service 'checked' reconciliation TIMED OUT after 1s"));
  EXPECT_TRUE(results.front().success);
}

// A slow start holds a permit of its own, not one of the pass: a service
// after it is checked in the same pass, which ends without waiting for the
// start (here the only permit is taken by it).
TEST(Pass, AServiceBehindASlowStartIsCheckedInTheSamePass) {
  ReconcilerHarness h({}, 1, "1s");
  runtime::CancelToken gate;
  h.actions->hold("a-slow", gate);
  const Service checked = binary_service("b-checked");
  h.set_manifest(manifest_of({binary_service("a-slow"), checked}));
  h.source->set(running_and_due(checked, h.clock.now() - 1s));
  const std::optional<Result<std::vector<ReconcileResult>>> pass =
      testing::run_async(h.rt, runtime::with_timeout(10s, h.reconciler->reconcile()));
  gate.cancel();
  ASSERT_TRUE(pass.has_value()) << "the pass waited for the slow start";
  ASSERT_TRUE(pass->ok()) << pass->error();
  std::map<std::string, ReconcileResult> by_name;
  for (const ReconcileResult& r : pass->value()) by_name.emplace(r.service_name, r);
  EXPECT_EQ(by_name["a-slow"].new_state, ServiceState::Starting);
  EXPECT_EQ(by_name["b-checked"].action, ReconcileAction::HealthCheck);
  EXPECT_EQ(h.health->checks(), 1);
}

// The health checks of one pass share the pass's one reading of the
// listeners (a TCP check answers from it where it can).
TEST(Pass, ItsChecksShareOneReadingOfTheListeners) {
  ReconcilerHarness h;
  const std::vector<Service> due = services(3);
  h.set_manifest(manifest_of(due));
  h.source->set([due, at = h.clock.now() - 1s] {
    DiscoveredInstances found = live(due);
    for (auto& [name, instance] : found.live) instance.status.health.next_check = at;
    return Result<DiscoveredInstances>(found);
  });
  for (const ReconcileResult& r : h.pass()) EXPECT_EQ(r.action, ReconcileAction::HealthCheck) << r.service_name;
  const std::vector<const ListenerReading*> readings = h.health->pass_readings();
  ASSERT_EQ(readings.size(), 3u);
  EXPECT_EQ(h.health->checks(), 3);
  EXPECT_EQ(std::set<const ListenerReading*>(readings.begin(), readings.end()).size(), 1u);
}

// Passes that follow one another while starts hang: none is cut (no
// CRITICAL line), and their starts together hold no more than the permits.
TEST(Loop, StartsBegunByManyPassesHoldNoMoreThanThePermitsAndNoPassIsCut) {
  ReconcilerHarness h({}, 1, "1s");
  CaptureSink sink;
  runtime::CancelToken gate;
  for (const char* name : {"a", "b", "c"}) h.actions->hold(name, gate);
  const Manifest manifest = manifest_of({binary_service("a"), binary_service("b"), binary_service("c")});
  h.set_manifest(manifest);
  h.discover_stored_as_live(manifest);
  ASSERT_TRUE(testing::run_async(h.rt, h.reconciler->start()).ok());
  testing::run_async(h.rt, testing::eventually([&] { return h.source->passes() >= 4; }));
  EXPECT_FALSE(sink.contains_text("CRITICAL"));
  EXPECT_EQ(h.actions->peak(), 1);
  for (const ServiceInstance& view : testing::run_async(h.rt, h.reconciler->list_services())) {
    EXPECT_EQ(view.status.state, ServiceState::Starting) << view.service.name;
  }

  gate.cancel();
  for (const char* name : {"a", "b", "c"}) {
    testing::run_async(h.rt, testing::eventually([&] { return h.marker(name).has_value(); }));
    EXPECT_EQ(h.actions->count("start", name), 1u) << name;
  }
  EXPECT_EQ(h.actions->peak(), 1);
  ASSERT_TRUE(testing::run_async(h.rt, h.reconciler->stop()).ok());
}

// What the pass runs itself may still hang (a probe here): that pass is cut
// at the loop's limit of two intervals with the CRITICAL line.
TEST(Loop, APassThatTrulyHangsIsCutWithTheCriticalLine) {
  ReconcilerHarness h({}, 3, "1s");
  CaptureSink sink;
  runtime::CancelToken gate;
  h.health->hold(gate);
  const Service checked = binary_service("checked");
  h.set_manifest(manifest_of({checked}));
  h.source->set(running_and_due(checked, h.clock.now() - 1s));
  ASSERT_TRUE(testing::run_async(h.rt, h.reconciler->start()).ok());
  const std::string critical = "CRITICAL: Entire reconciliation cycle TIMED OUT after 2s - possible system deadlock!";
  EXPECT_TRUE(testing::wait_until([&] { return sink.contains(Level::Error, critical); }));
  gate.cancel();
  ASSERT_TRUE(testing::run_async(h.rt, h.reconciler->stop()).ok());
}

TEST(Pass, OrphansAreStoppedAfterTheManifestServicesAndReportedLast) {
  ReconcilerHarness h;
  h.actions->set_action_time(50ms);
  h.actions->fail_stop("o2", ZorvaneError::process("Port 9 not released after stop"));
  const Service a = binary_service("a");
  h.set_manifest(manifest_of({a, binary_service("b")}));
  h.source->set([a] { return Result<DiscoveredInstances>(live({a, binary_service("o1"), binary_service("o2")})); });

  const std::vector<ReconcileResult> results = h.pass();
  ASSERT_EQ(results.size(), 4u);
  std::set<std::string> first_two{results[0].service_name, results[1].service_name};
  EXPECT_EQ(first_two, (std::set<std::string>{"a", "b"}));
  for (int i = 2; i < 4; ++i) {
    const ReconcileResult& r = results[i];
    EXPECT_EQ(r.action, ReconcileAction::Stop);
    EXPECT_EQ(r.previous_state, ServiceState::Running);
    if (r.service_name == "o1") {
      EXPECT_TRUE(r.success);
      EXPECT_EQ(r.new_state, ServiceState::Stopped);
    } else {
      EXPECT_EQ(r.service_name, "o2");
      EXPECT_FALSE(r.success);
      EXPECT_EQ(r.error, "Process error: Port 9 not released after stop");
      EXPECT_EQ(r.new_state, ServiceState::Running);
    }
  }
  // Every stop came after the manifest service's start had ended.
  const auto calls = h.actions->calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].op, "start");
  EXPECT_EQ(calls[1].op, "stop");
  EXPECT_EQ(calls[2].op, "stop");
  EXPECT_EQ(calls[1].cap, 30s);
}

TEST(Pass, AManifestWithoutServicesStopsEveryInstance) {
  ReconcilerHarness h;
  h.set_manifest(manifest_of({}));
  h.source->set([] { return Result<DiscoveredInstances>(live(services(3, "old"))); });
  const std::vector<ReconcileResult> results = h.pass();
  ASSERT_EQ(results.size(), 3u);
  for (const ReconcileResult& r : results) EXPECT_EQ(r.action, ReconcileAction::Stop);
}

TEST(StopAll, AFailedStopIsLoggedAndTheWholeSucceedsWithTheCount) {
  ReconcilerHarness h;
  CaptureSink sink;
  h.actions->fail_stop("c", ZorvaneError::process("stuck"));
  h.source->set([] {
    return Result<DiscoveredInstances>(live({binary_service("a"), binary_service("b"), binary_service("c")}));
  });
  ASSERT_TRUE(testing::run_async(h.rt, h.reconciler->stop_all_services()).ok());
  EXPECT_TRUE(sink.contains(Level::Info, "Stopping all services"));
  EXPECT_TRUE(sink.contains(Level::Info, "Stopping 3 services in parallel"));
  EXPECT_TRUE(sink.contains(Level::Info, "Successfully stopped service: a"));
  EXPECT_TRUE(sink.contains(Level::Info, "Successfully stopped service: b"));
  EXPECT_TRUE(sink.contains(Level::Error, "Failed to stop service c: Process error: stuck"));
  EXPECT_TRUE(sink.contains(Level::Info, "All 3 services stopped"));
  EXPECT_EQ(h.actions->calls().size(), 3u);
}

TEST(StopAll, NothingRunningAndADiscoveryError) {
  ReconcilerHarness h;
  CaptureSink sink;
  ASSERT_TRUE(testing::run_async(h.rt, h.reconciler->stop_all_services()).ok());
  EXPECT_TRUE(sink.contains(Level::Info, "No services to stop"));

  sink.clear();
  h.source->set([] { return Result<DiscoveredInstances>(ZorvaneError::file_system("/s", "Failed to read")); });
  auto r = testing::run_async(h.rt, h.reconciler->stop_all_services());
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(sink.contains_text("No services to stop"));
  EXPECT_FALSE(sink.contains_text("services stopped"));
  EXPECT_TRUE(h.actions->calls().empty());
}

// Discovery rebuilds an instance's definition from its marker, whose
// shutdown_timeout is always "5s"; the stop of everything (the agent's own
// shutdown) must give a manifest service its own time, capped by the forced
// shutdown time-out, and keep 5 s only for what the manifest does not name.
TEST(StopAll, EachManifestServiceGetsItsOwnShutdownTimeoutCappedByTheForcedOne) {
  ReconcilerHarness h;
  Service patient = binary_service("patient");
  patient.shutdown_timeout = "20s";
  Service greedy = binary_service("greedy");
  greedy.shutdown_timeout = "2m";
  h.set_manifest(manifest_of({patient, greedy}));
  // As discovery hands them over: definitions rebuilt from the markers.
  h.source->set([] {
    return Result<DiscoveredInstances>(
        live({binary_service("patient"), binary_service("greedy"), binary_service("orphan")}));
  });
  ASSERT_TRUE(testing::run_async(h.rt, h.reconciler->stop_all_services()).ok());
  std::map<std::string, std::chrono::nanoseconds> grace;
  for (const auto& call : h.actions->calls()) grace[call.name] = call.grace;
  const std::map<std::string, std::chrono::nanoseconds> expected{
      {"patient", 20s}, {"greedy", 30s}, {"orphan", 5s}};
  EXPECT_EQ(grace, expected);
}

// Every instance gets its stop at once, not in batches: the whole takes as
// long as the slowest stop.
TEST(StopAll, TwentyFiveInstancesAllAtOnce) {
  ReconcilerHarness h;
  h.actions->set_action_time(30ms);
  h.source->set([] { return Result<DiscoveredInstances>(live(services(25))); });
  ASSERT_TRUE(testing::run_async(h.rt, h.reconciler->stop_all_services()).ok());
  EXPECT_EQ(h.actions->calls().size(), 25u);
  EXPECT_EQ(h.actions->peak(), 25);
}

}  // namespace
}  // namespace zorvane::reconciler
