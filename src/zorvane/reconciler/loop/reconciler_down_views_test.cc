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
#include "zorvane/reconciler/loop/reconciler.h"

namespace zorvane::reconciler {
namespace {

using namespace std::chrono_literals;
using log::CaptureSink;
using log::Level;
using testing::binary_service;
using testing::manifest_of;
using testing::ReconcilerHarness;

// What each reader shows of the one service "svc" of the manifest: the view
// of get_service and of list_services, and the status counts.
struct Shown {
  ServiceState state = ServiceState::Stopped;
  std::optional<std::string> error_message;
  std::uint32_t restarts = 0;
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

TEST(DownViews, ADeathKeepsTheRecordAndTheGiveUpIsLoggedOnce) {
  Service svc = binary_service("svc");
  svc.restart.mode = RestartMode::Limited;
  svc.restart.attempts = 2;
  svc.restart.delay = "1s";
  svc.restart.max_delay = "1s";
  Harness h(svc);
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
      expect_shown(h, {ServiceState::Running, std::nullopt, death}, "restarted " + std::to_string(death));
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

TEST(DownViews, AServiceIsStartingFromTheDecisionUntilItsStartEnds) {
  ReconcilerLimits limits;
  limits.service_deadline = 50ms;  // the pass stops waiting; the start goes on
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
