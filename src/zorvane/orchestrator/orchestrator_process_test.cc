// The orchestrator with real child processes: the road of one restart
// request from the service lookup to the new process, and an orchestrator
// killed with SIGKILL whose successor over the same directories restores its
// manifest and adopts its running services.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <set>
#include <thread>

#include "support/child_process.h"
#include "support/loopback_http_server.h"
#include "support/orchestrator_harness.h"
#include "support/ports.h"
#include "support/proc_file.h"
#include "support/process_group.h"
#include "support/reconciler_harness.h"
#include "support/service_archives.h"
#include "zorvane/orchestrator/orchestrator.h"
#include "zorvane/runtime/task_handle.h"

namespace zorvane::orchestrator {
using manifest::Manifest;
using manifest::Service;

namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using log::Level;
using ::testing::IsEmpty;

// The pid of the service's running process as the orchestrator shows it, or 0.
pid_t running_pid(runtime::Runtime& rt, Orchestrator& orch, const std::string& name) {
  auto found = testing::run_async(rt, orch.get_service(name));
  if (!found.ok() || !found.value()) return 0;
  const reconciler::ServiceStatus& status = found.value()->status;
  if (status.state != reconciler::ServiceState::Running || !status.pid) return 0;
  return static_cast<pid_t>(*status.pid);
}

// Running copies of the echo server for this port, counted by process group
// (one group per started service): the fixture's script bin/server, which
// soon execs python3 (through whatever launcher the machine has, maybe more
// than one process), each with the port as its last argument. While it
// execs, a reading may miss it: callers poll for the count they expect.
std::size_t echo_servers_on(std::uint16_t port) {
  const std::string last_argument = std::string(1, '\0') + std::to_string(port) + std::string(1, '\0');
  std::set<pid_t> groups;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string cmdline = zorvane::testing::read_proc_file(entry.path() / "cmdline");
    const bool echo = cmdline.find("bin/server") != std::string::npos || cmdline.find("python3") != std::string::npos;
    if (!echo || !cmdline.ends_with(last_argument)) continue;
    const pid_t group = ::getpgid(static_cast<pid_t>(std::stol(entry.path().filename().string())));
    if (group > 0) groups.insert(group);
  }
  return groups.size();
}

// When the test binary is started again with this variable naming a
// directory, the global set-up turns it into an orchestrator that applies
// the manifest file "manifest.json" there, starts, writes the service's pid
// to "ready" once it answers on the port in kChildPortVariable, and then runs
// until it is killed.
constexpr const char* kChildVariable = "ZORVANE_ORCHESTRATOR_CHILD_DIR";
constexpr const char* kChildPortVariable = "ZORVANE_ORCHESTRATOR_CHILD_PORT";

class OrchestratorChild : public ::testing::Environment {
 public:
  void SetUp() override {
    const char* dir = std::getenv(kChildVariable);
    if (dir == nullptr) return;
    runtime::Runtime rt(4);
    OrchestratorConfig config;
    config.data_dir = fs::path(dir) / "data";
    config.cache_dir = fs::path(dir) / "cache";
    config.reconcile_interval = "1s";
    config.manifest_refresh_interval = "0s";
    config.ip_check_interval = "0s";
    auto orch = testing::run_async(rt, Orchestrator::with_config(config, rt.executor())).value();
    if (!testing::run_async(rt, orch->apply_manifest_from_file((fs::path(dir) / "manifest.json").string())).ok())
      std::_Exit(3);
    if (!testing::run_async(rt, orch->start()).ok()) std::_Exit(4);
    // Ready once the server answers: it has written all it ever writes.
    // (Its output runs through pipes to this process, so a later write
    // after this process is killed would end it with SIGPIPE.)
    const std::uint16_t port = static_cast<std::uint16_t>(std::stoi(std::getenv(kChildPortVariable)));
    pid_t pid = 0;
    while ((pid = running_pid(rt, *orch, "echo")) == 0 || !testing::accepts_connections(port))
      std::this_thread::sleep_for(20ms);
    testing::write_file(fs::path(dir) / "ready.tmp", std::to_string(pid));
    fs::rename(fs::path(dir) / "ready.tmp", fs::path(dir) / "ready");
    for (;;) std::this_thread::sleep_for(1s);
  }
};
[[maybe_unused]] ::testing::Environment* const kOrchestratorChild =
    ::testing::AddGlobalTestEnvironment(new OrchestratorChild);

class OrchestratorProcessTest : public testing::OrchestratorFixture {
 protected:
  OrchestratorProcessTest() {
    testing::CannedResponse tarball;
    tarball.body = testing::read_file(testing::fixture_path("controller/echo-service.tar.gz"));
    archives_.route("/echo.tar.gz", tarball);
  }
  void TearDown() override {
    for (pid_t pid : pids_) EXPECT_THAT(testing::kill_leftovers(pid), IsEmpty()) << pid;
  }
  OrchestratorConfig quiet_config() {
    OrchestratorConfig config = testing::orchestrator_config(dir_);
    config.manifest_refresh_interval = "0s";
    config.ip_check_interval = "0s";
    return config;
  }
  std::string echo_manifest() {
    return testing::echo_manifest_json("1", {{"echo", port_}}, archives_.url("/echo.tar.gz"));
  }
  pid_t wait_running(Orchestrator& orch) {
    pid_t pid = 0;
    EXPECT_TRUE(testing::wait_until([&] { return (pid = running_pid(rt_, orch, "echo")) != 0; }));
    if (pid != 0) pids_.push_back(pid);
    return pid;
  }

  testing::LoopbackHttpServer archives_;
  std::uint16_t port_ = testing::free_port();
  std::vector<pid_t> pids_;
  log::CaptureSink logs_;
};

TEST_F(OrchestratorProcessTest, ARestartRequestStopsPausesAndStartsANewProcess) {
  auto orch = build(quiet_config());
  auto parsed = Manifest::from_string(echo_manifest());
  ASSERT_TRUE(parsed.ok()) << parsed.error() << "\n" << echo_manifest();
  ASSERT_TRUE(run(orch->apply_manifest(std::move(parsed).value())).ok());
  ASSERT_TRUE(run(orch->start()).ok());
  const pid_t before = wait_running(*orch);
  ASSERT_GT(before, 0);

  // The handler's road: the lookup, then the restart.
  auto found = run(orch->get_service("echo"));
  ASSERT_TRUE(found.ok() && found.value());
  logs_.clear();
  auto restarted = run(orch->restart_service("echo"));
  ASSERT_TRUE(restarted.ok()) << restarted.error();

  EXPECT_TRUE(testing::process_gone(before) || testing::kill_leftovers(before).empty());
  const pid_t after = wait_running(*orch);
  EXPECT_NE(after, before);
  EXPECT_FALSE(orch->reconciler()->is_stopped("echo"));
  EXPECT_TRUE(testing::wait_until([&] { return echo_servers_on(port_) == 1u; }));
  std::optional<std::chrono::system_clock::time_point> stopped_at, start_begun_at;
  for (const log::Event& e : logs_.events()) {
    if (e.message == "Service 'echo' stopped" && !stopped_at) stopped_at = e.time;
    if (e.message == "Starting service: echo" && !start_begun_at) start_begun_at = e.time;
  }
  ASSERT_TRUE(stopped_at && start_begun_at);
  EXPECT_GE(*start_begun_at - *stopped_at, 100ms);
  EXPECT_TRUE(logs_.contains(Level::Info, "Service 'echo' started"));

  ASSERT_TRUE(run(orch->stop()).ok());
  EXPECT_TRUE(testing::wait_until([&] { return testing::process_gone(after); }));
}

TEST_F(OrchestratorProcessTest, AfterADataResetAStartRunsNothingUntilAManifestIsSetAndStopSucceeds) {
  auto orch = build(quiet_config());
  ASSERT_TRUE(run(orch->apply_manifest(Manifest::from_string(echo_manifest()).value())).ok());
  ASSERT_TRUE(run(orch->start()).ok());
  const pid_t first = wait_running(*orch);
  ASSERT_TRUE(run(orch->stop()).ok());
  ASSERT_TRUE(testing::wait_until([&] { return testing::process_gone(first); }));

  ASSERT_TRUE(run(orch->reset_data()).ok());
  // The manifest went with the history, and the markers' directory with the
  // data: the start runs nothing, and a manifest set afterwards runs.
  ASSERT_TRUE(run(orch->start()).ok());
  EXPECT_FALSE(run(orch->get_active_manifest()).has_value());
  EXPECT_FALSE(run(orch->get_status()).reconciler.manifest_version.has_value());
  ASSERT_TRUE(run(orch->apply_manifest(Manifest::from_string(echo_manifest()).value())).ok());
  const pid_t second = wait_running(*orch);
  EXPECT_GT(second, 0);
  auto stopped = run(orch->stop());
  EXPECT_TRUE(stopped.ok()) << stopped.error();
  EXPECT_TRUE(testing::wait_until([&] { return second == 0 || testing::process_gone(second); }));
}

// The orchestrator's stop waits out the grace of a service that ignores
// SIGTERM (10 s): meanwhile the status, the list and one service's view
// answer at once, since the stop holds nothing that they need.
TEST_F(OrchestratorProcessTest, TheStatusAndTheViewsAnswerWhileAStopWaitsOutAGrace) {
  auto orch = build(quiet_config());
  Service stubborn = testing::cached_script_service(dir_ / "cache", "stubborn", "trap '' TERM\nexec sleep 600\n");
  stubborn.shutdown_timeout = "10s";
  ASSERT_TRUE(run(orch->apply_manifest(testing::manifest_of({stubborn}))).ok());
  ASSERT_TRUE(run(orch->start()).ok());
  pid_t pid = 0;
  ASSERT_TRUE(testing::wait_until([&] { return (pid = running_pid(rt_, *orch, "stubborn")) != 0; }));
  pids_.push_back(pid);

  runtime::TaskHandle<Result<void>> stopping = runtime::spawn(rt_.executor(), orch->stop());
  ASSERT_TRUE(testing::wait_for_log(logs_, Level::Debug, "Sent SIGTERM to process group " + std::to_string(pid)));
  const OrchestratorStatus status = run(orch->get_status());
  const std::vector<reconciler::ServiceInstance> listed = run(orch->list_services());
  const auto one = run(orch->get_service("stubborn"));
  EXPECT_FALSE(stopping.finished()) << "the reads waited for the stop";
  EXPECT_EQ(status.status, OrchestratorStatusEnum::Stopped);
  EXPECT_EQ(listed.size(), 1u);
  EXPECT_TRUE(one.ok() && one.value());

  const runtime::JoinResult<Result<void>> stopped = run(stopping.join());
  ASSERT_EQ(stopped.status, runtime::JoinStatus::Completed);
  EXPECT_TRUE(stopped.value && stopped.value->ok());
  EXPECT_TRUE(testing::process_gone(pid) || testing::kill_leftovers(pid).empty());
}

// Services started on request while the orchestrator is stopped are the
// controller's all the same: every reset, which would take their markers,
// logs or sources, is refused while they run; and the stop of everything
// (what the agent's exit runs) ends them even when their markers are gone.
TEST_F(OrchestratorProcessTest, ServicesStartedWhileStoppedHoldOffTheResetsAndEndWithTheStop) {
  testing::ServiceArchives archives;
  const std::uint16_t echo_port = testing::free_port();
  const std::uint16_t web_port = testing::free_port();
  const nlohmann::json manifest = testing::manifest_json(
      "1", {{"echo", archives.binary_service(echo_port)}, {"web", archives.static_service(web_port)}});
  auto orch = build(quiet_config());
  ASSERT_TRUE(run(orch->apply_manifest(Manifest::from_string(manifest.dump()).value())).ok());
  ASSERT_TRUE(run(orch->stop()).ok());
  for (const char* name : {"echo", "web"}) {
    const Result<void> started = run(orch->start_service(name));
    ASSERT_TRUE(started.ok()) << name << ": " << started.error();
  }
  const pid_t pid = running_pid(rt_, *orch, "echo");
  ASSERT_GT(pid, 0);
  pids_.push_back(pid);

  struct Reset {
    const char* what;
    boost::asio::awaitable<Result<void>> (Orchestrator::*operation)();
  };
  for (const Reset& reset : {Reset{"data", &Orchestrator::reset_data}, Reset{"database", &Orchestrator::reset_database},
                             Reset{"cache", &Orchestrator::reset_cache}}) {
    const Result<void> refused = run(((*orch).*reset.operation)());
    ASSERT_FALSE(refused.ok()) << reset.what;
    EXPECT_EQ(refused.error().to_string(),
              fmt::format("State error: Cannot reset {} while orchestrator is running (services still running: "
                          "echo, web)",
                          reset.what));
  }
  EXPECT_TRUE(fs::exists(dir_ / "data" / "services" / "echo" / "instance.json"));

  // Their markers go by other means: the stop of everything ends them still.
  for (const char* name : {"echo", "web"}) fs::remove(dir_ / "data" / "services" / name / "instance.json");
  ASSERT_TRUE(run(orch->stop()).ok());
  EXPECT_TRUE(testing::wait_until([pid] { return testing::process_gone(pid); }));
  EXPECT_FALSE(testing::accepts_connections(web_port));
  EXPECT_TRUE(logs_.contains(Level::Warn, "Stopping service 'echo' that no instance marker records"));
  EXPECT_TRUE(run(orch->reset_data()).ok());
}

TEST_F(OrchestratorProcessTest, AKilledOrchestratorsSuccessorAdoptsItsServices) {
  testing::write_file(dir_ / "manifest.json", echo_manifest());
  const fs::path self = fs::read_symlink("/proc/self/exe");
  ::setenv(kChildVariable, dir_.path().c_str(), 1);
  ::setenv(kChildPortVariable, std::to_string(port_).c_str(), 1);
  auto child = testing::ChildProcess::spawn({self.string()});
  ::unsetenv(kChildVariable);
  ::unsetenv(kChildPortVariable);
  ASSERT_TRUE(testing::wait_until([&] { return fs::exists(dir_ / "ready"); })) << "the child orchestrator never ran its service";
  const pid_t pid = static_cast<pid_t>(std::stol(testing::read_file(dir_ / "ready")));
  pids_.push_back(pid);
  ::kill(child.pid(), SIGKILL);
  child.reap();
  ASSERT_FALSE(testing::process_gone(pid)) << "the service died with its orchestrator";

  auto orch = build(quiet_config());
  ASSERT_TRUE(run(orch->start()).ok());
  EXPECT_TRUE(logs_.contains(Level::Info, "Restoring manifest from history: version 1"));
  ASSERT_TRUE(testing::wait_until([&] { return run(orch->get_status()).reconciler.last_reconciliation_at.has_value(); }));
  // One more pass after the first, so a second copy would have had its chance.
  ASSERT_TRUE(testing::wait_for_log(logs_, Level::Info, "Discovered 1 running instances"));
  EXPECT_EQ(wait_running(*orch), pid);
  EXPECT_TRUE(testing::wait_until([&] { return echo_servers_on(port_) == 1u; }));
  EXPECT_FALSE(logs_.contains_text("Starting service: echo"));

  ASSERT_TRUE(run(orch->stop()).ok());
  EXPECT_TRUE(testing::wait_until([&] { return testing::process_gone(pid); }));
}

}  // namespace
}  // namespace zorvane::orchestrator
