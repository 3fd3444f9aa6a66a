// The views of services and of the reconciler, log lines, the health check
// on request, and starts and stops on request with their marks.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>

#include "support/instance_markers.h"
#include "support/reconciler_harness.h"
#include "support/run_async.h"
#include "zorvane/log/log.h"
#include "zorvane/utils/json_writer.h"
#include "zorvane/reconciler/loop/reconciler.h"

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

// A marker of `service` as its start would have saved it.
InstanceMarker marker_of(const Service& service, uint32_t pid, Timestamp started) {
  InstanceMarker m = testing::binary_marker(service.name, pid, service_port(service), started);
  // binary_marker is given no definition, so the hash is put in here; it ties the marker to
  // exactly this `service`.
  m.service_runtime_hash = service.calculate_runtime_hash();
  // As late as can be stored, so the check is not due at the times the test clock shows.
  m.health.next_check = kLatestStorableTimestamp;
  return m;
}

// "a" has a marker, "b" and "c" have none, and "orphan" has one but is not in the manifest: one of
// each case a view distinguishes.
TEST(Views, ManifestServicesThenOrphansAndTheCountsOfTheStatus) {
  ReconcilerHarness h;
  const Service a = binary_service("a", 18001);
  const Service b = binary_service("b", 18002);
  const Service c = binary_service("c");
  h.set_manifest(manifest_of({a, b, c}));
  ASSERT_TRUE(h.reconciler->store()->save_blocking(marker_of(a, 4001, h.clock.now())).ok());
  ASSERT_TRUE(h.reconciler->store()->save_blocking(marker_of(binary_service("orphan"), 4002, h.clock.now())).ok());

  const std::vector<ServiceInstance> views = testing::run_async(h.rt, h.reconciler->list_services());
  ASSERT_EQ(views.size(), 4u);
  // Three services of the manifest take places 0 to 2, so the orphan has to be the last.
  EXPECT_EQ(views[3].service.name, "orphan");
  EXPECT_EQ(views[3].service.source, "recovered");
  // Goes by name, not by place: the order within the manifest's services is not part of what is
  // tested.
  for (int i = 0; i < 3; ++i) {
    const bool running = views[i].service.name == "a";
    EXPECT_EQ(views[i].status.state, running ? ServiceState::Running : ServiceState::Stopped);
  }
  // The stopped view shows the configured port and nothing else.
  const auto view_b = testing::run_async(h.rt, h.reconciler->get_service("b"));
  ASSERT_TRUE(view_b.has_value());
  // The whole definition comes back, not only its name.
  EXPECT_EQ(view_b->service, b);
  ServiceStatus stopped;
  stopped.port = 18002;
  EXPECT_EQ(view_b->status, stopped);
  // "a" has a marker, yet its definition is the manifest's and not the one rebuilt from the
  // marker.
  EXPECT_EQ(testing::run_async(h.rt, h.reconciler->get_service("a"))->service, a);
  EXPECT_FALSE(testing::run_async(h.rt, h.reconciler->get_service("nobody")).has_value());

  ReconcilerStatus status = testing::run_async(h.rt, h.reconciler->get_status());
  EXPECT_EQ(status.services_total, 4u);
  // Running are "a" and the orphan, stopped are "b" and "c": 2 + 2 make the total of 4.
  EXPECT_EQ(status.services_running, 2u);
  EXPECT_EQ(status.services_stopped, 2u);
  EXPECT_EQ(status.manifest_version, "1");
  // This state is the loop's, not the services': no loop was started here, though two instances
  // run.
  EXPECT_EQ(status.status, ReconcilerStatusEnum::Stopped);
  EXPECT_FALSE(status.last_reconciliation_at.has_value());
  EXPECT_FALSE(status.next_reconciliation_at.has_value());

  h.discover_stored_as_live(manifest_of({a, b, c}));
  (void)h.pass();
  // The test clock moves only by hand, so the time after the pass is still the time at which it
  // began.
  const Timestamp began = h.clock.now();
  status = testing::run_async(h.rt, h.reconciler->get_status());
  EXPECT_EQ(status.last_reconciliation_at, began);
  // The start of the pass plus the harness's interval of 5 s.
  EXPECT_EQ(status.next_reconciliation_at, began + 5s);
}

// The kept JSON of the list and of one service is, after every kind of
// change, byte for byte what writing the views afresh gives; with nothing
// changed the same kept bytes are handed out again.
TEST(Views, TheKeptJsonIsWhatTheViewsWriteAfterEveryChange) {
  ReconcilerHarness h;
  const Service a = binary_service("a", 18001);
  const Service b = binary_service("b", 18002);
  const Service orphan = binary_service("orphan");
  h.set_manifest(manifest_of({a, b}));
  auto store = h.reconciler->store();
  ASSERT_TRUE(store->save_blocking(marker_of(a, 4001, h.clock.now())).ok());
  ASSERT_TRUE(store->save_blocking(marker_of(orphan, 4002, h.clock.now())).ok());

  // The name goes into each failure message, as the steps share one loop body.
  struct Step {
    std::string name;
    std::function<void()> change;
  };
  // The steps build on each other, so their order matters. Markers begin as "a" and the orphan,
  // then "b" is added and "a" removed; with the manifest gone at the end, only "b" and the orphan
  // are left to list. An ASSERT in a lambda leaves only that lambda, and the loop goes on to
  // compare.
  const std::vector<Step> steps = {
      {"as first listed", [] {}},
      {"a marker saved", [&] { ASSERT_TRUE(store->save_blocking(marker_of(b, 4003, h.clock.now())).ok()); }},
      {"a marker removed", [&] { ASSERT_TRUE(store->remove_blocking("a").ok()); }},
      {"an orphan's marker replaced", [&] { ASSERT_TRUE(store->save_blocking(marker_of(orphan, 4004, h.clock.now())).ok()); }},
      {"a new manifest with a changed definition", [&] { h.set_manifest(manifest_of({binary_service("a", 18009), b})); }},
      {"no manifest", [&] { testing::run_async(h.rt, h.reconciler->clear_manifest()); }},
  };
  for (const Step& step : steps) {
    step.change();
    // Built afresh on each call, so these views are the measure for the kept JSON.
    const std::vector<ServiceInstance> views = testing::run_async(h.rt, h.reconciler->list_services());
    const auto kept = testing::run_async(h.rt, h.reconciler->list_services_json());
    ASSERT_TRUE(kept.ok()) << step.name;
    // Has to stop the test when it fails: the loop below indexes both lists by the same i.
    ASSERT_EQ(kept.value()->size(), views.size()) << step.name;
    for (std::size_t i = 0; i < views.size(); ++i) {
      const std::string written = to_compact_json(to_json(views[i]).value());
      EXPECT_EQ(*kept.value()->items()[i], written) << step.name << " " << views[i].service.name;
      // The JSON of one service has to match the same text as its entry in the list.
      const auto one = testing::run_async(h.rt, h.reconciler->get_service_json(views[i].service.name));
      ASSERT_TRUE(one.ok() && one.value()) << step.name << " " << views[i].service.name;
      EXPECT_EQ(*one.value(), written) << step.name << " " << views[i].service.name;
    }
    const auto again = testing::run_async(h.rt, h.reconciler->list_services_json());
    ASSERT_TRUE(again.ok());
    // The items are pointers, so comparing the two lists compares addresses: equal text written a
    // second time would fail.
    EXPECT_EQ(again.value()->items(), kept.value()->items()) << step.name << ": unchanged views are written again";
  }
  // An unknown name is no error: the result is ok and holds nothing.
  EXPECT_FALSE(testing::run_async(h.rt, h.reconciler->get_service_json("nobody")).value());
}

// The kept list, and the page kept with it, follow every change of what
// the list is made of, also while it is answered from what was kept: each
// step's list and page are what writing the views afresh gives, and asked
// again with nothing changed they are the same bytes.
TEST(Views, TheKeptListAndItsPageFollowEveryChange) {
  ReconcilerHarness h;
  const Service a = binary_service("a", 18001);
  const Service b = binary_service("b", 18002);
  const Service orphan = binary_service("orphan");
  h.set_manifest(manifest_of({a, b}));
  auto store = h.reconciler->store();
  // The controller's own exit records, the ones apply_exit looks in, so that an end can be put in
  // without a real process.
  auto exits = h.reconciler->controller()->exits();
  ASSERT_TRUE(store->save_blocking(marker_of(a, 4001, h.clock.now())).ok());
  ASSERT_TRUE(store->save_blocking(marker_of(b, 4002, h.clock.now())).ok());
  // The pid is the one the step "a marker saved" gives "a". With another pid the lookup would miss
  // and the service would stay Running.
  const ProcessExit ended{.pid = 4005, .exited = true, .code = 3, .signal = 0, .at = h.clock.now()};

  // `shows`: a text of the page after the change (which changes the page).
  struct Step {
    std::string name;
    std::function<void()> change;
    std::string shows;
  };
  // The order matters here too. "a" moves from pid 4001 to 4005, the end of 4005 makes it Failed,
  // and taking that record away makes it Running again with its marker unchanged. "b" goes and
  // comes back as 4006, and the orphan comes and goes before the manifest is cleared.
  const std::vector<Step> steps = {
      {"every service with its instance", [] {}, "\"pid\":4002"},
      {"a marker saved", [&] { ASSERT_TRUE(store->save_blocking(marker_of(a, 4005, h.clock.now())).ok()); },
       "\"pid\":4005"},
      {"its process's end recorded", [&] { exits->record("a", ended); }, "exited with code 3"},
      {"that end taken", [&] { ASSERT_TRUE(exits->take("a", 4005)); }, "\"state\":\"Running\""},
      {"a new manifest with a changed definition",
       [&] { h.set_manifest(manifest_of({binary_service("a", 18009), b})); }, "18009"},
      {"a marker removed", [&] { ASSERT_TRUE(store->remove_blocking("b").ok()); }, "\"state\":\"Stopped\""},
      {"that marker saved again", [&] { ASSERT_TRUE(store->save_blocking(marker_of(b, 4006, h.clock.now())).ok()); },
       "\"pid\":4006"},
      {"an orphan's marker saved",
       [&] { ASSERT_TRUE(store->save_blocking(marker_of(orphan, 4007, h.clock.now())).ok()); }, "\"pid\":4007"},
      {"the orphan's marker removed", [&] { ASSERT_TRUE(store->remove_blocking("orphan").ok()); }, "\"total\":2"},
      {"no manifest", [&] { testing::run_async(h.rt, h.reconciler->clear_manifest()); }, "\"source\":\"recovered\""},
  };
  for (const Step& step : steps) {
    // Asked once before the change, so that what is kept is from before it.
    const auto before = testing::run_async(h.rt, h.reconciler->list_services_json());
    ASSERT_TRUE(before.ok()) << step.name;
    step.change();
    const std::vector<ServiceInstance> views = testing::run_async(h.rt, h.reconciler->list_services());
    // The page is put together by hand from fresh views, so it owes nothing to what was kept. For
    // two services it reads {"data":[x,y],"total":2}.
    std::string page = "{\"data\":[";
    for (std::size_t i = 0; i < views.size(); ++i) {
      if (i > 0) page += ',';
      page += to_compact_json(to_json(views[i]).value());
    }
    page += "],\"total\":" + std::to_string(views.size()) + "}";
    const auto kept = testing::run_async(h.rt, h.reconciler->list_services_json());
    ASSERT_TRUE(kept.ok()) << step.name;
    // Compared as whole text, so a wrong order, comma or total fails as well as an outdated entry.
    EXPECT_EQ(kept.value()->whole_page(), page) << step.name;
    EXPECT_THAT(page, ::testing::HasSubstr(step.shows)) << step.name;
    // The first step changes nothing, so its page may be the one from before. For the others an
    // equal page would mean that the step had tested nothing. Comparing addresses needs `step` to
    // be a reference into the vector.
    if (&step != &steps.front()) {
      EXPECT_NE(before.value()->whole_page(), page) << step.name;
    }
    // A page that covers the full range has to be the same text as the whole one.
    EXPECT_EQ(kept.value()->page(0, views.size()), page) << step.name;
    const auto again = testing::run_async(h.rt, h.reconciler->list_services_json());
    ASSERT_TRUE(again.ok()) << step.name;
    EXPECT_EQ(again.value()->whole_page(), page) << step.name << ": asked again";
  }
}

// stdout gets more lines than are asked for and stderr fewer, so both the cut and the short file
// are covered.
TEST(Views, LogsKeepTheLastLinesOfEachCurrentFile) {
  ReconcilerHarness h;
  const Service svc = binary_service("svc");
  InstanceMarker marker = marker_of(svc, 4001, h.clock.now());
  marker.process->stdout_path = h.dir / "out.log";
  marker.process->stderr_path = h.dir / "err.log";
  {
    // The block ends the streams' lives: their destructors flush, and without that the lines might
    // not be in the files when they are read.
    std::ofstream out(marker.process->stdout_path);
    for (int i = 1; i <= 250; ++i) out << "out " << i << "\n";
    std::ofstream err(marker.process->stderr_path);
    // Written with "\r\n", so the comparisons below fail if the '\r' is left on a line.
    for (int i = 1; i <= 30; ++i) err << "err " << i << "\r\n";
  }
  ASSERT_TRUE(h.reconciler->store()->save_blocking(marker).ok());

  // The marker and both files are there already; the missing manifest alone is enough to refuse.
  auto logs = testing::run_async(h.rt, h.reconciler->list_service_logs("svc", 100));
  EXPECT_EQ(logs.error().to_string(), "Manifest error: No manifest loaded");
  h.set_manifest(manifest_of({svc}));
  logs = testing::run_async(h.rt, h.reconciler->list_service_logs("other", 100));
  EXPECT_EQ(logs.error().to_string(), "Service 'other' error: Service not found in manifest");

  logs = testing::run_async(h.rt, h.reconciler->list_service_logs("svc", 100));
  ASSERT_TRUE(logs.ok()) << logs.error();
  // The last 100 of 250 lines from stdout and all 30 from stderr.
  ASSERT_EQ(logs->size(), 130u);
  // 250 - 100 + 1 = 151 is the first line kept. The stamp is the clock's time at the reading.
  EXPECT_EQ(logs->front(), (LogEntry{h.clock.now(), "info", "out 151", LogSource::Stdout}));
  EXPECT_EQ((*logs)[99], (LogEntry{h.clock.now(), "info", "out 250", LogSource::Stdout}));
  // Index 100 is where stdout ends and stderr begins.
  EXPECT_EQ((*logs)[100], (LogEntry{h.clock.now(), "error", "err 1", LogSource::Stderr}));
  EXPECT_EQ(logs->back(), (LogEntry{h.clock.now(), "error", "err 30", LogSource::Stderr}));
  // An explicit 0 gives no lines; it is not taken for the default.
  EXPECT_TRUE(testing::run_async(h.rt, h.reconciler->list_service_logs("svc", 0))->empty());
  // No count means 100 for each file, so the result has the same size as above.
  EXPECT_EQ(testing::run_async(h.rt, h.reconciler->list_service_logs("svc", std::nullopt))->size(), 130u);
}

TEST(ManualHealthCheck, ErrorsAndASaveThatKeepsTheRestartRecord) {
  ReconcilerHarness h;
  const Service svc = binary_service("svc", 18001);
  auto check = [&](const std::string& name) {
    return testing::run_async(h.rt, h.reconciler->check_health_service(name));
  };
  // With no manifest set, the answer is the same as for an unknown name.
  EXPECT_EQ(check("svc").error().to_string(), "Service 'svc' not found");
  h.set_manifest(manifest_of({svc}));
  // Now in the manifest but without a marker, so there is no instance to check.
  EXPECT_EQ(check("svc").error().to_string(), "Service 'svc' error: Service is not running");

  InstanceMarker marker = marker_of(svc, 4001, h.clock.now());
  // A record as two restarts would leave it; the checks below show when it is kept and when it is
  // cleared.
  marker.restart.count = 2;
  marker.restart.last_restart = h.clock.now();
  ASSERT_TRUE(h.reconciler->store()->save_blocking(marker).ok());
  HealthInfo unhealthy;
  unhealthy.status = HealthStatus::unhealthy("HTTP 500");
  unhealthy.consecutive_failures = 1;
  h.health->answer(unhealthy);
  // An unhealthy service is a successful answer of the check, not an error.
  EXPECT_EQ(check("svc").value(), unhealthy);
  EXPECT_EQ(h.marker("svc")->health, unhealthy);
  // Saving the health rewrites the marker, and the restart record has to come through unchanged.
  EXPECT_EQ(h.marker("svc")->restart, marker.restart);

  // A healthy one soon after the restart keeps it too; max_delay later ends it.
  HealthInfo healthy;
  healthy.status = HealthStatus::healthy();
  h.health->answer(healthy);
  EXPECT_TRUE(check("svc").ok());
  // The clock has not moved since last_restart, so this healthy answer comes too early to count as
  // recovery.
  EXPECT_EQ(h.marker("svc")->restart.count, 2u);
  h.clock.advance(5min);
  EXPECT_TRUE(check("svc").ok());
  // The whole record is back at its defaults, not only the count.
  EXPECT_EQ(h.marker("svc")->restart, RestartInfo{});
}

TEST(Requests, AStopKeepsAPassFromStartingTheServiceUntilAStartClearsTheMark) {
  ReconcilerHarness h;
  CaptureSink sink;
  const Manifest manifest = manifest_of({binary_service("svc")});
  h.set_manifest(manifest);
  h.discover_stored_as_live(manifest);
  // The manifest has one service, so the front result is that of "svc".
  ASSERT_EQ(h.pass().front().action, ReconcileAction::Start);

  ASSERT_TRUE(testing::run_async(h.rt, h.reconciler->stop_service("svc")).ok());
  EXPECT_TRUE(sink.contains(Level::Info, "Service 'svc' stopped"));
  // With the marker gone, the stop mark is all that keeps the next pass from starting the service.
  EXPECT_FALSE(h.marker("svc").has_value());
  const ReconcileResult r = h.pass().front();
  EXPECT_EQ(r.action, ReconcileAction::Nothing);
  EXPECT_TRUE(sink.contains(Level::Debug, "Service 'svc' was intentionally stopped, not auto-restarting"));

  // A failed start keeps the mark, a successful one clears it.
  h.actions->fail_start("svc", ZorvaneError::network("refused"));
  auto started = testing::run_async(h.rt, h.reconciler->start_service("svc"));
  EXPECT_EQ(started.error().to_string(), "Network error: refused");
  // Otherwise the next pass would start a service that was stopped on request and whose requested
  // start had failed.
  EXPECT_TRUE(h.reconciler->is_stopped("svc"));
  h.actions->succeed_start("svc");
  ASSERT_TRUE(testing::run_async(h.rt, h.reconciler->start_service("svc")).ok());
  EXPECT_FALSE(h.reconciler->is_stopped("svc"));
  EXPECT_TRUE(sink.contains(Level::Info, "Service 'svc' started"));
  // The pass finds the instance of the start on request running, by the marker that start saved.
  EXPECT_EQ(h.pass().front().previous_state, ServiceState::Running);
}

TEST(Requests, StartRefusesARunningServiceAndNamesOutsideTheManifest) {
  ReconcilerHarness h;
  const Service svc = binary_service("svc");
  h.set_manifest(manifest_of({svc}));
  // A marker whose pid answers signal 0: a child of this test.
  const pid_t child = ::fork();
  // The child must not return into the test runner: it sleeps until it is killed, and _exit ends
  // it without running the parent's exit handlers.
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  // Signal 0 is answered for a zombie as well, so the child is killed and also reaped below before
  // the start is asked for again.
  ASSERT_TRUE(h.reconciler->store()->save_blocking(marker_of(svc, static_cast<uint32_t>(child), h.clock.now())).ok());
  // Set beforehand to show that a refused start leaves the mark in place.
  h.reconciler->mark_stopped("svc");
  auto started = testing::run_async(h.rt, h.reconciler->start_service("svc"));
  EXPECT_EQ(started.error().to_string(), "Service 'svc' error: Service is already running");
  EXPECT_TRUE(h.reconciler->is_stopped("svc"));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // Gone: the start proceeds.
  EXPECT_TRUE(testing::run_async(h.rt, h.reconciler->start_service("svc")).ok());

  // A marker is not enough for a start: the definition has to come from the manifest. A stop can
  // do with the marker.
  ASSERT_TRUE(h.reconciler->store()->save_blocking(marker_of(binary_service("orphan"), 4009, h.clock.now())).ok());
  EXPECT_EQ(testing::run_async(h.rt, h.reconciler->start_service("orphan")).error().to_string(),
            "Service 'orphan' not found");
  // An orphan may be stopped on request, by its rebuilt definition.
  EXPECT_TRUE(testing::run_async(h.rt, h.reconciler->stop_service("orphan")).ok());
  EXPECT_EQ(testing::run_async(h.rt, h.reconciler->stop_service("nobody")).error().to_string(),
            "Service 'nobody' not found");
  // A stop refused for an unknown name leaves no mark behind.
  EXPECT_FALSE(h.reconciler->is_stopped("nobody"));
}

}  // namespace
}  // namespace zorvane::reconciler
