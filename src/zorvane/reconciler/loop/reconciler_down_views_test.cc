// Why a manifest service is down, as the views, the status counts and the
// logs route show it: Starting while its start runs, Failed with the reason
// after a failed start or a death, the restart record kept across deaths,
// one WARN when the restart rule gives up, and the last log files read when
// nothing runs.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/reconciler_harness.h"
#include "support/run_async.h"
#include "zorvane/log/log.h"
#include "zorvane/reconciler/controller/exit_book.h"
#include "zorvane/reconciler/loop/reconciler.h"
#include "zorvane/utils/json_writer.h"

namespace zorvane::reconciler {
using manifest::Manifest;
using manifest::RestartMode;
using manifest::Service;

namespace {

using namespace std::chrono_literals;
using log::CaptureSink;
using log::Level;
using testing::binary_service;
using testing::manifest_of;
using testing::ReconcilerHarness;

// What each reader shows of the one service "svc" of the manifest: the view
// of get_service and of list_services, the same as the control API writes
// them (get_service_json, list_services_json), and the status counts. A
// service that is not running shows no pid and a health of unknown with no
// next check: no process is there to name or to check.
struct Shown {
  ServiceState state = ServiceState::Stopped;
  std::optional<std::string> error_message;
  std::uint32_t restarts = 0;
  bool restart_due = false;  // "next_eligible" is set: the restart rule has not given up
};

void expect_shown(ReconcilerHarness& h, const Shown& expected, const std::string& step) {
  SCOPED_TRACE(step);
  const std::optional<ServiceInstance> one = testing::run_async(h.rt, h.reconciler->get_service("svc"));
  const std::vector<ServiceInstance> all = testing::run_async(h.rt, h.reconciler->list_services());
  ASSERT_TRUE(one.has_value());
  ASSERT_EQ(all.size(), 1u);
  for (const ServiceInstance* view : {&*one, &all.front()}) {
    EXPECT_EQ(view->status.state, expected.state);
    EXPECT_EQ(view->status.error_message, expected.error_message);
    EXPECT_EQ(view->status.restart.count, expected.restarts);
    EXPECT_EQ(view->status.restart.next_eligible.has_value(), expected.restart_due);
    if (expected.state != ServiceState::Running) {
      EXPECT_FALSE(view->status.pid.has_value());
      EXPECT_EQ(view->status.health, HealthInfo{});
    }
  }
  const auto written_one = testing::run_async(h.rt, h.reconciler->get_service_json("svc"));
  const auto written_all = testing::run_async(h.rt, h.reconciler->list_services_json());
  ASSERT_TRUE(written_one.ok() && written_one.value());
  ASSERT_TRUE(written_all.ok() && written_all.value()->size() == 1u);
  for (const std::string* text : {written_one.value().get(), written_all.value()->items().front().get()}) {
    const OrderedJson status = OrderedJson::parse(*text).at("status");
    EXPECT_EQ(status.at("state"), std::string(to_string(expected.state))) << *text;
    EXPECT_EQ(status.at("restart").at("next_eligible").is_null(), !expected.restart_due) << *text;
    if (expected.state != ServiceState::Running) {
      EXPECT_TRUE(status.at("pid").is_null()) << *text;
      EXPECT_EQ(status.at("health").at("status"), "unknown") << *text;
      EXPECT_TRUE(status.at("health").at("next_check").is_null()) << *text;
      EXPECT_EQ(status.at("health"), to_json(HealthInfo{})) << *text;
    }
  }
  const ReconcilerStatus status = testing::run_async(h.rt, h.reconciler->get_status());
  EXPECT_EQ(status.services_total, 1u);
  EXPECT_EQ(status.services_failed, expected.state == ServiceState::Failed ? 1u : 0u);
  EXPECT_EQ(status.services_starting, expected.state == ServiceState::Starting ? 1u : 0u);
  EXPECT_EQ(status.services_running, expected.state == ServiceState::Running ? 1u : 0u);
  EXPECT_EQ(status.services_stopped, expected.state == ServiceState::Stopped ? 1u : 0u);
}

struct Harness : ReconcilerHarness {
  explicit Harness(const Service& service, ReconcilerLimits limits = {})
      : ReconcilerHarness(limits), manifest(manifest_of({service})) {
    set_manifest(manifest);
    discover_stored_as_live(manifest);
  }
  Manifest manifest;
};

TEST(DownViews, AFailedStartIsFailedWithTheStartErrorUntilItRuns) {
  Harness h(binary_service("svc"));
  h.actions->fail_start("svc", ZorvaneError::network("HTTP 404 from 'http://127.0.0.1:1/svc.tar.gz'"));
  (void)h.pass();
  expect_shown(h, {ServiceState::Failed, "Network error: HTTP 404 from 'http://127.0.0.1:1/svc.tar.gz'", 0},
               "after the failed start");
  // Still failed while its back-off holds the next attempt.
  (void)h.pass();
  expect_shown(h, {ServiceState::Failed, "Network error: HTTP 404 from 'http://127.0.0.1:1/svc.tar.gz'", 0},
               "during the back-off");
  h.actions->succeed_start("svc");
  h.clock.advance(15s);
  (void)h.pass();
  expect_shown(h, {ServiceState::Running, std::nullopt, 0}, "once it runs");
}

// "svc" restarted at most `attempts` times, a second apart.
Service limited_service(std::uint32_t attempts) {
  Service svc = binary_service("svc");
  svc.restart.mode = RestartMode::Limited;
  svc.restart.attempts = attempts;
  svc.restart.delay = "1s";
  svc.restart.max_delay = "1s";
  return svc;
}

TEST(DownViews, ADeathKeepsTheRecordAndTheGiveUpIsLoggedOnce) {
  Harness h(limited_service(2));
  CaptureSink sink;
  (void)h.pass();
  expect_shown(h, {ServiceState::Running, std::nullopt, 0}, "started");

  for (std::uint32_t death = 1; death <= 3; ++death) {
    const std::uint32_t pid = h.marker("svc")->process->pid;
    h.kill("svc");
    h.clock.advance(2s);
    const std::vector<ReconcileResult> results = h.pass();
    ASSERT_EQ(results.size(), 1u);
    // Seen by discovery only: no reaper here told how it ended.
    EXPECT_TRUE(sink.contains(Level::Warn, "Service 'svc' process " + std::to_string(pid) +
                                               " ended unexpectedly: exit status unknown"));
    if (death <= 2) {
      EXPECT_EQ(results.front().action, ReconcileAction::Restart) << death;
      expect_shown(h, {ServiceState::Running, std::nullopt, death, true}, "restarted " + std::to_string(death));
      continue;
    }
    EXPECT_EQ(results.front().action, ReconcileAction::Nothing);
    expect_shown(h, {ServiceState::Failed, "process " + std::to_string(pid) + " is no longer running", 2},
                 "given up");
  }
  (void)h.pass();
  (void)h.pass();
  EXPECT_EQ(sink.count(Level::Warn, "Service 'svc' will not be restarted: 2 of 2 attempts used"), 1u);

  // A stop on request ends the story: it is down because it was stopped.
  ASSERT_TRUE(testing::run_async(h.rt, h.reconciler->stop_service("svc")).ok());
  expect_shown(h, {ServiceState::Stopped, std::nullopt, 0}, "stopped on request");
}

// A process that ended, as its reaper saw it, before a pass takes its
// marker away: Failed with how it ended, and nothing of the process left in
// the view although the marker still holds it (its pid, and a last check
// that found it healthy with the next one due); with every restart used, no
// next restart due either.
TEST(DownViews, AnEndedProcessLeavesNoPidNoHealthAndNoDueRestartBehind) {
  Harness h(limited_service(1));
  (void)h.pass();
  h.kill("svc");
  h.clock.advance(2s);
  (void)h.pass();
  expect_shown(h, {ServiceState::Running, std::nullopt, 1, true}, "restarted once, its one attempt");

  InstanceMarker marker = *h.marker("svc");
  marker.health = HealthInfo{HealthStatus::healthy(), 0, h.clock.now(), h.clock.now() + 10s};
  ASSERT_TRUE(testing::run_async(h.rt, h.reconciler->store()->save(marker)).ok());
  const ProcessExit exit{marker.process->pid, true, 3, 0, h.clock.now()};
  h.reconciler->controller()->exits()->record("svc", exit);
  expect_shown(h, {ServiceState::Failed, describe_exit(exit), 1, false}, "its process ended");
}

TEST(DownViews, AServiceIsStartingFromTheDecisionUntilItsStartEnds) {
  ReconcilerLimits limits;
  // The pass stops waiting for the held start (which goes on) once this is
  // over: long enough for a busy machine to reach the start first.
  limits.service_deadline = 2s;
  Harness h(binary_service("svc"), limits);
  runtime::CancelToken gate;
  h.actions->hold("svc", gate);
  (void)h.pass();
  ASSERT_TRUE(h.reconciler->start_in_flight("svc"));
  expect_shown(h, {ServiceState::Starting, std::nullopt, 0}, "while it downloads");
  gate.cancel();
  const auto give_up = std::chrono::steady_clock::now() + testing::kHangGuard;
  while (h.reconciler->start_in_flight("svc") && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(10ms);
  }
  expect_shown(h, {ServiceState::Running, std::nullopt, 0}, "once started");
}

TEST(DownViews, TheLogsOfAServiceThatIsNotRunningAreItsLastFiles) {
  Harness h(binary_service("svc"));
  const std::filesystem::path dir = h.reconciler->config().data_dir / "services" / "svc";
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "stdout.log") << "starting\n";
  std::ofstream(dir / "stderr.log") << "fatal: no config\n";
  const auto logs = testing::run_async(h.rt, h.reconciler->list_service_logs("svc", 10));
  ASSERT_TRUE(logs.ok()) << logs.error();
  const std::vector<LogEntry> expected{{h.clock.now(), "info", "starting", LogSource::Stdout},
                                       {h.clock.now(), "error", "fatal: no config", LogSource::Stderr}};
  EXPECT_EQ(*logs, expected);
}

}  // namespace
}  // namespace zorvane::reconciler
