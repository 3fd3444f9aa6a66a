// The reconciler over the real controller, health checker and discovery with
// real child processes: a pass starts a service, a killed one is restarted
// with its policy's waits (or left down), and the stop of everything leaves
// no process behind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback_http_server.h"
#include "support/ports.h"
#include "support/process_group.h"
#include "support/reconciler_harness.h"
#include "support/run_async.h"
#include "support/temp_dir.h"
#include "zorvane/log/log.h"
#include "zorvane/reconciler/loop/reconciler.h"
#include "zorvane/runtime/runtime.h"
#include "zorvane/runtime/task_handle.h"

namespace zorvane::reconciler {
using manifest::Manifest;
using manifest::RestartMode;
using manifest::Service;
using manifest::ServiceConfig;

namespace {

using namespace std::chrono_literals;
using ::testing::IsEmpty;

// A pass waits for what it began for half an interval: with 30 s, a test's
// pass sees its starts and restarts end however busy the machine.
ReconcilerConfig process_config(const testing::TempDir& dir) {
  ReconcilerConfig config = testing::reconciler_config(dir);
  config.reconcile_interval = "30s";
  return config;
}

class ReconcilerProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::CannedResponse tarball;
    tarball.body = testing::read_file(testing::fixture_path("controller/echo-service.tar.gz"));
    archives_.route("/echo.tar.gz", tarball);
    auto built = testing::run_async(
        rt_, Reconciler::with_config(process_config(dir_), rt_.executor()));
    ASSERT_TRUE(built.ok()) << built.error();
    reconciler_ = built.value();
  }

  // The reconciler again, on clocks the test moves.
  void use_clock(testing::ManualClock& clock) {
    ReconcilerOverrides overrides;
    overrides.clock = clock.function();
    overrides.steady_clock = clock.steady_function();
    auto built = testing::run_async(
        rt_, Reconciler::with_config(process_config(dir_), rt_.executor(), {}, overrides));
    ASSERT_TRUE(built.ok()) << built.error();
    reconciler_ = built.value();
  }

  void TearDown() override {
    for (pid_t pid : pids_) EXPECT_THAT(testing::kill_leftovers(pid), IsEmpty()) << pid;
    reconciler_.reset();
  }

  // The echo server on a port of its own, checks far off.
  Service echo(const std::string& name, RestartMode mode) {
    Service s;
    s.name = name;
    s.label = name;
    s.source = archives_.url("/echo.tar.gz");
    s.health_check.delay = "1h";
    s.shutdown_timeout = "2s";
    s.restart.mode = mode;
    s.restart.attempts = 2;
    s.restart.delay = "3s";
    s.restart.max_delay = "3s";
    const std::uint16_t port = testing::free_port();
    ServiceConfig::Binary b;
    b.port = port;
    b.binary = "bin/server";
    b.args = {std::to_string(port)};
    s.config.value = b;
    return s;
  }

  std::map<std::string, ReconcileResult> pass() {
    auto results = testing::run_async(rt_, reconciler_->reconcile());
    EXPECT_TRUE(results.ok()) << results.error();
    std::map<std::string, ReconcileResult> by_name;
    if (results) {
      for (const ReconcileResult& r : results.value()) by_name.emplace(r.service_name, r);
    }
    return by_name;
  }

  pid_t pid_of(const std::string& name) {
    auto marker = reconciler_->store()->load_blocking(name);
    if (!marker || !marker->process) return 0;
    const auto pid = static_cast<pid_t>(marker->process->pid);
    pids_.push_back(pid);
    return pid;
  }

  void kill_9(const std::string& name) {
    const pid_t pid = pid_of(name);
    ASSERT_GT(pid, 0) << name;
    ASSERT_EQ(::kill(-pid, SIGKILL), 0);
    ASSERT_TRUE(testing::wait_until([pid] { return testing::process_gone(pid); })) << name;
  }

  runtime::Runtime rt_{4};
  testing::TempDir dir_;
  testing::LoopbackHttpServer archives_;
  std::shared_ptr<Reconciler> reconciler_;
  std::vector<pid_t> pids_;
};

TEST_F(ReconcilerProcessTest, AKilledServiceIsRestartedByItsPolicyAndStopAllLeavesNothingRunning) {
  const Service limited = echo("limited", RestartMode::Limited);
  const Service never = echo("never", RestartMode::Never);
  const Service steady = echo("steady", RestartMode::Limited);
  testing::run_async(rt_, reconciler_->set_manifest(testing::manifest_of({limited, never, steady})));

  auto first = pass();
  for (const char* name : {"limited", "never", "steady"}) {
    EXPECT_EQ(first[name].action, ReconcileAction::Start) << name;
    EXPECT_TRUE(first[name].success) << name << " " << first[name].error.value_or("");
    ASSERT_GT(pid_of(name), 0) << name;
  }

  kill_9("limited");
  kill_9("never");
  auto second = pass();
  EXPECT_EQ(second["limited"], (ReconcileResult{"limited", ReconcileAction::Restart, true, std::nullopt,
                                                ServiceState::Failed, ServiceState::Running}));
  EXPECT_EQ(second["never"], (ReconcileResult{"never", ReconcileAction::Nothing, true, std::nullopt,
                                              ServiceState::Failed, ServiceState::Failed}));
  EXPECT_EQ(second["steady"].action, ReconcileAction::Nothing);
  auto marker = reconciler_->store()->load_blocking("limited");
  ASSERT_TRUE(marker.has_value());
  EXPECT_EQ(marker->restart.count, 1u);
  ASSERT_TRUE(marker->restart.last_restart && marker->restart.next_eligible);
  EXPECT_EQ(*marker->restart.next_eligible - *marker->restart.last_restart, 3s);
  EXPECT_FALSE(reconciler_->store()->load_blocking("never").has_value());

  // Killed again at once: the back-off holds it down, then it comes back.
  kill_9("limited");
  EXPECT_EQ(pass()["limited"].action, ReconcileAction::Nothing);
  std::this_thread::sleep_until(std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          marker->restart.next_eligible->time_since_epoch() + 100ms)));
  EXPECT_EQ(pass()["limited"].action, ReconcileAction::Restart);
  EXPECT_EQ(reconciler_->store()->load_blocking("limited")->restart.count, 2u);

  // Two attempts used: the third death leaves it down, as never does.
  kill_9("limited");
  auto last = pass();
  EXPECT_EQ(last["limited"].action, ReconcileAction::Nothing);
  EXPECT_EQ(last["limited"].new_state, ServiceState::Failed);
  EXPECT_EQ(last["never"].new_state, ServiceState::Failed);

  const pid_t steady_pid = pid_of("steady");
  ASSERT_TRUE(testing::run_async(rt_, reconciler_->stop_all_services()).ok());
  EXPECT_TRUE(testing::wait_until([steady_pid] { return testing::process_gone(steady_pid); }));
  for (const char* name : {"limited", "never", "steady"}) {
    EXPECT_FALSE(reconciler_->store()->load_blocking(name).has_value()) << name;
  }
}

TEST_F(ReconcilerProcessTest, ANewManifestRestartsAChangedServiceButNotForAnIntervalAlone) {
  Service service = echo("echo", RestartMode::Limited);
  testing::run_async(rt_, reconciler_->set_manifest(testing::manifest_of({service})));
  ASSERT_TRUE(pass()["echo"].success);
  const pid_t first = pid_of("echo");
  ASSERT_GT(first, 0);

  // Only the health-check interval: the runtime hash stays, nothing restarts.
  service.health_check.interval = "20s";
  testing::run_async(rt_, reconciler_->set_manifest(testing::manifest_of({service})));
  EXPECT_EQ(pass()["echo"].action, ReconcileAction::Nothing);
  EXPECT_EQ(pid_of("echo"), first);

  // A changed environment: restarted with a new process and the new hash.
  std::get<ServiceConfig::Binary>(service.config.value).env["GREETING"] = "changed";
  testing::run_async(rt_, reconciler_->set_manifest(testing::manifest_of({service})));
  const ReconcileResult r = pass()["echo"];
  EXPECT_EQ(r, (ReconcileResult{"echo", ReconcileAction::Restart, true, std::nullopt, ServiceState::Running,
                                ServiceState::Running}));
  const pid_t second = pid_of("echo");
  EXPECT_NE(second, first);
  EXPECT_TRUE(testing::process_gone(first));
  EXPECT_EQ(reconciler_->store()->load_blocking("echo")->service_runtime_hash, service.calculate_runtime_hash());
  ASSERT_TRUE(testing::run_async(rt_, reconciler_->stop()).ok());
  EXPECT_TRUE(testing::wait_until([second] { return testing::process_gone(second); }));
}

// An orphan whose leader ends at SIGTERM while two members of its group
// ignore it: the pass that began its stop is cut between the SIGTERM and
// the SIGKILL (as the loop's time limit cuts a pass), and the stop runs on
// to its end all the same, killing the whole group with no later pass.
TEST_F(ReconcilerProcessTest, AnOrphanStopCutAfterItsSigtermStillEndsTheWholeGroup) {
  log::CaptureSink sink;
  testing::TempDir dir;
  ReconcilerConfig config = testing::reconciler_config(dir);
  config.forced_shutdown_timeout = "1s";
  auto built = testing::run_async(rt_, Reconciler::with_config(config, rt_.executor()));
  ASSERT_TRUE(built.ok()) << built.error();
  const std::shared_ptr<Reconciler> reconciler = built.value();
  const Service stubborn = testing::cached_script_service(
      dir / "cache", "stubborn", "trap '' TERM\nsleep 600 &\nsleep 600 &\ntrap - TERM\nexec sleep 600\n");
  testing::run_async(rt_, reconciler->set_manifest(testing::manifest_of({stubborn})));
  auto first = testing::run_async(rt_, reconciler->reconcile());
  ASSERT_TRUE(first.ok()) << first.error();
  const auto marker = reconciler->store()->load_blocking("stubborn");
  ASSERT_TRUE(marker && marker->process);
  const auto leader = static_cast<pid_t>(marker->process->pid);
  pids_.push_back(leader);
  ASSERT_TRUE(testing::wait_until([leader] { return testing::running_in_group(leader).size() == 3; }));

  testing::run_async(rt_, reconciler->set_manifest(testing::manifest_of({})));
  runtime::TaskHandle<Result<std::vector<ReconcileResult>>> cut = runtime::spawn(rt_.executor(), reconciler->reconcile());
  const std::string sigterm = "Sent SIGTERM to process group " + std::to_string(leader);
  ASSERT_TRUE(testing::wait_until([&] { return sink.contains(log::Level::Debug, sigterm); }));
  cut.abort();

  EXPECT_TRUE(testing::wait_until([leader] { return testing::running_in_group(leader).empty(); }));
  EXPECT_TRUE(sink.contains(log::Level::Warn,
                            "Process group " + std::to_string(leader) + " did not terminate gracefully, sending SIGKILL"));
  EXPECT_TRUE(testing::wait_until([&] { return !reconciler->store()->load_blocking("stubborn").has_value(); }));
}

// A download slower than the loop's limit of a pass (two intervals of 1 s)
// is normal on a laptop: the passes go on without it (none is cut, nothing
// speaks of a deadlock), a service beside it comes up at once, and it is
// downloaded once and runs when it has arrived.
TEST_F(ReconcilerProcessTest, ADownloadSlowerThanAPassBreaksNoPassAndHoldsNothingBack) {
  log::CaptureSink sink;
  testing::CannedResponse slow_tarball;
  slow_tarball.body = testing::read_file(testing::fixture_path("controller/echo-service.tar.gz"));
  slow_tarball.delay = 3500ms;
  archives_.route("/slow.tar.gz", slow_tarball);
  testing::TempDir dir;
  ReconcilerConfig config = testing::reconciler_config(dir);
  config.reconcile_interval = "1s";
  auto built = testing::run_async(rt_, Reconciler::with_config(config, rt_.executor()));
  ASSERT_TRUE(built.ok()) << built.error();
  const std::shared_ptr<Reconciler> reconciler = built.value();
  Service slow = echo("slow", RestartMode::Limited);
  slow.source = archives_.url("/slow.tar.gz");
  const Service quick = testing::cached_script_service(dir / "cache", "quick", "exec sleep 600\n");
  testing::run_async(rt_, reconciler->set_manifest(testing::manifest_of({slow, quick})));
  ASSERT_TRUE(testing::run_async(rt_, reconciler->start()).ok());

  auto running = [&](const std::string& name) {
    const auto view = testing::run_async(rt_, reconciler->get_service(name));
    return view && view->status.state == ServiceState::Running && view->status.pid;
  };
  ASSERT_TRUE(testing::wait_until([&] { return running("quick"); }));
  EXPECT_FALSE(sink.contains_text("Downloaded archive for service 'slow'")) << "quick waited for slow";
  EXPECT_EQ(testing::run_async(rt_, reconciler->get_service("slow"))->status.state, ServiceState::Starting);
  ASSERT_TRUE(testing::wait_until([&] { return running("slow"); }));
  for (const char* name : {"slow", "quick"}) {
    pids_.push_back(static_cast<pid_t>(*testing::run_async(rt_, reconciler->get_service(name))->status.pid));
  }
  EXPECT_FALSE(sink.contains_text("CRITICAL"));
  EXPECT_FALSE(sink.contains_text("TIMED OUT"));
  std::size_t fetched = 0;
  for (const std::string& request : archives_.requests()) fetched += request.find("/slow.tar.gz") != std::string::npos;
  EXPECT_EQ(fetched, 1u);
  ASSERT_TRUE(testing::run_async(rt_, reconciler->stop()).ok());
}

// An archive refused as a bomb is refused again at every attempt: it is
// fetched and unpacked once, and later starts (a new hand-over of the same
// manifest ends the back-off at once) are refused from memory, until the
// manifest's services change.
TEST_F(ReconcilerProcessTest, AnArchiveRefusedForItsSizeIsNotUnpackedAgainUntilTheManifestChanges) {
  log::CaptureSink sink;
  testing::CannedResponse bomb;
  bomb.body = testing::read_file(testing::fixture_path("archive/zip-bomb.zip"));
  archives_.route("/bomb.zip", bomb);
  Service service = echo("bomb", RestartMode::Limited);
  service.source = archives_.url("/bomb.zip");
  const Manifest manifest = testing::manifest_of({service});
  const std::string extracting = "Extracting archive for service 'bomb'";

  testing::run_async(rt_, reconciler_->set_manifest(manifest));
  const ReconcileResult first = pass()["bomb"];
  ASSERT_FALSE(first.success);
  EXPECT_THAT(first.error.value_or(""), ::testing::HasSubstr("more than the limit of"));
  for (int i = 0; i < 2; ++i) {
    testing::run_async(rt_, reconciler_->set_manifest(manifest));
    EXPECT_EQ(pass()["bomb"].error, first.error) << i;
  }
  EXPECT_EQ(sink.count(log::Level::Info, extracting), 1u);

  Service changed = service;
  changed.label = "the bomb, renamed";
  testing::run_async(rt_, reconciler_->set_manifest(testing::manifest_of({changed})));
  EXPECT_EQ(pass()["bomb"].error, first.error);
  EXPECT_EQ(sink.count(log::Level::Info, extracting), 2u);
}

// A service slow to listen: its program runs but does not listen on its
// port (here it listens elsewhere, as a large program warming up has not
// bound its port yet). Its process is never called dead while it runs; its
// health check is what judges it, with the check's delay and retries, and
// the restart the check leads to says why, stops the process with the
// service's own grace time and takes its end for no surprise.
TEST_F(ReconcilerProcessTest, AServiceSlowToListenIsJudgedByItsHealthCheckAlone) {
  testing::ManualClock clock;
  use_clock(clock);
  log::CaptureSink sink;
  Service slow = echo("slow", RestartMode::Always);
  const std::uint16_t port = *slow.config.binary()->port;
  std::get<ServiceConfig::Binary>(slow.config.value).args = {std::to_string(testing::free_port())};
  slow.health_check.delay = "0s";
  slow.health_check.interval = "1s";
  slow.health_check.retries = 2;
  slow.shutdown_timeout = "1s";
  testing::run_async(rt_, reconciler_->set_manifest(testing::manifest_of({slow})));
  ASSERT_TRUE(pass()["slow"].success);
  const pid_t first = pid_of("slow");
  ASSERT_GT(first, 0);

  clock.advance(1min);  // long past any start-up time
  const ReconcileResult checked = pass()["slow"];
  EXPECT_EQ(checked.action, ReconcileAction::HealthCheck);
  EXPECT_EQ(pid_of("slow"), first);
  EXPECT_FALSE(testing::process_gone(first));
  const auto marker = reconciler_->store()->load_blocking("slow");
  ASSERT_TRUE(marker.has_value());
  EXPECT_TRUE(marker->health.status.is_unhealthy());
  EXPECT_EQ(marker->health.consecutive_failures, 1u);

  clock.advance(2s);
  const ReconcileResult restarted = pass()["slow"];
  EXPECT_EQ(restarted, (ReconcileResult{"slow", ReconcileAction::Restart, true, std::nullopt, ServiceState::Running,
                                        ServiceState::Running}));
  EXPECT_TRUE(testing::process_gone(first));
  const pid_t second = pid_of("slow");
  EXPECT_GT(second, 0);
  EXPECT_NE(second, first);
  bool said_why = false;
  for (const log::Event& e : sink.events()) {
    said_why = said_why || (e.level == log::Level::Info &&
                            e.message.starts_with("Restarting service 'slow': unhealthy after 2 failed health checks ("));
  }
  EXPECT_TRUE(said_why);
  EXPECT_TRUE(sink.contains(log::Level::Info, fmt::format("Stopping service 'slow' (PID {}, PGID {}) with timeout 1s",
                                                          first, first)));
  EXPECT_FALSE(sink.contains_text("ended unexpectedly"));
  EXPECT_FALSE(sink.contains_text("is no longer running"));
  EXPECT_FALSE(sink.contains(log::Level::Warn, fmt::format("Port {} is not in use", port)));
  ASSERT_TRUE(testing::run_async(rt_, reconciler_->stop_all_services()).ok());
}

// A service that exits at once with an error on its standard error: the
// views say how it ended and when, the status counts it failed, the logs
// route still reads what it wrote, and the two WARN lines say what happened;
// a stop on request is no surprise and logs none.
TEST_F(ReconcilerProcessTest, AServiceThatExitsAtOnceSaysWhyAndItsLogsStayReadable) {
  log::CaptureSink sink;
  Service crash = echo("crash", RestartMode::Never);
  std::get<ServiceConfig::Binary>(crash.config.value).args = {"not-a-port"};  // int() fails: exit 1
  const Service steady = echo("steady", RestartMode::Never);
  testing::run_async(rt_, reconciler_->set_manifest(testing::manifest_of({crash, steady})));
  auto first = pass();
  ASSERT_TRUE(first["crash"].success) << first["crash"].error.value_or("");
  const pid_t pid = pid_of("crash");
  ASSERT_GT(pid, 0);

  // Before any pass notices: its reaper saw it end.
  auto view = [&] { return testing::run_async(rt_, reconciler_->get_service("crash")); };
  ASSERT_TRUE(testing::wait_until([&] { return view()->status.state == ServiceState::Failed; }));
  const auto failed = view();
  ASSERT_TRUE(failed->status.error_message && failed->status.stopped_at);
  EXPECT_EQ(*failed->status.error_message, "exited with code 1 at " + format_rfc3339(*failed->status.stopped_at));
  // Its marker still names the process; the view does not.
  EXPECT_FALSE(failed->status.pid.has_value());
  EXPECT_EQ(failed->status.health, HealthInfo{});
  EXPECT_TRUE(sink.contains(log::Level::Warn,
                            "Service 'crash' process " + std::to_string(pid) + " ended unexpectedly: exited with code 1"));
  EXPECT_EQ(testing::run_async(rt_, reconciler_->get_status()).services_failed, 1u);

  // The pass takes the dead marker away; the reason stays, and the policy
  // says once that it gives up.
  EXPECT_EQ(pass()["crash"].action, ReconcileAction::Nothing);
  EXPECT_FALSE(reconciler_->store()->load_blocking("crash").has_value());
  EXPECT_EQ(view()->status.state, ServiceState::Failed);
  EXPECT_EQ(view()->status.error_message, failed->status.error_message);
  EXPECT_EQ(testing::run_async(rt_, reconciler_->get_status()).services_failed, 1u);
  EXPECT_TRUE(sink.contains(log::Level::Warn, "Service 'crash' will not be restarted: its restart mode is never"));

  // What it wrote reaches the log on the output loop's next round, which may
  // come after its end was seen.
  std::string read_error;
  const bool traceback = testing::wait_until([&] {
    const auto logs = testing::run_async(rt_, reconciler_->list_service_logs("crash", 100));
    if (!logs.ok()) {
      read_error = logs.error().to_string();
      return true;
    }
    for (const LogEntry& entry : *logs) {
      if (entry.source == LogSource::Stderr && entry.message.find("ValueError") != std::string::npos) return true;
    }
    return false;
  });
  EXPECT_EQ(read_error, "");
  EXPECT_TRUE(traceback);

  const pid_t steady_pid = pid_of("steady");
  ASSERT_TRUE(testing::run_async(rt_, reconciler_->stop_service("steady")).ok());
  // Its reaper has recorded the end, and said nothing of it.
  const auto pid_u = static_cast<std::uint32_t>(steady_pid);
  ASSERT_TRUE(testing::wait_until([&] { return reconciler_->controller()->exits()->find("steady", pid_u).has_value(); }));
  EXPECT_FALSE(sink.contains_text("Service 'steady' process"));
}

}  // namespace
}  // namespace zorvane::reconciler
