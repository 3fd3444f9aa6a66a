// The setup sequences end to end: the real backends drive stand-in
// `systemctl` and `launchctl` tools (tests/fixtures/desktop/bin, first on
// PATH) that record their argv and really start and stop the agent's
// command line: the agent built here, serving its control API on a loopback
// port with its data and cache under the test's directory. The waits for the
// agent probe every 100 ms: a wait meant to fail costs a few seconds, and one
// meant to succeed still allows 20 s for an agent's start on a busy machine.
// Each sequence that waits for the agent runs under a hang guard derived from
// those waits (setup_guard), never under the shorter default.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <optional>

#include "desktop/core/commands.h"
#include "desktop/core/launchd_manager.h"
#include "desktop/core/service_installer.h"
#include "desktop/core/systemd_manager.h"
#include "support/desktop/fakes.h"
#include "support/child_process.h"
#include "support/ports.h"
#include "support/process_group.h"
#include "support/reaper.h"
#include "support/run_async.h"
#include "support/temp_dir.h"

namespace zorvane::desktop {
namespace {

using Event = testing::ScriptedUiHost::Event;
using namespace std::chrono_literals;

const std::filesystem::path kAgent = ZORVANE_AGENT_PATH;

Event ev(std::string name, std::string text) { return Event{std::move(name), "\"" + text + "\""}; }

class InstallerEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    // The agents the stand-in tools start run in sessions of their own,
    // outside this program's process tree: the reaper ends them if the
    // program aborts before TearDown.
    testing::arm_reaper();
    home_ = dir_ / "home";
    config_ = dir_ / "config";
    state_ = dir_ / "state";
    resources_ = dir_ / "app";
    std::filesystem::create_directories(state_);
    std::filesystem::create_directories(resources_);
    std::filesystem::create_symlink(kAgent, resources_ / "zorvane");
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    const std::string path = testing::fixture_path("desktop/bin").string() + ":" + old_path_;
    ::setenv("PATH", path.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", config_.c_str(), 1);
    // The agents the tools start inherit these: their data stays in the test's directory.
    ::setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (dir_ / "cache").c_str(), 1);
    ::setenv("FAKE_TOOL_LOG", (dir_ / "tool.log").c_str(), 1);
    ::setenv("FAKE_TOOL_STATE", state_.c_str(), 1);
    ui_.set_resource_dir(resources_);
    config_installer_.port = testing::free_port();
    config_installer_.health_probe_interval = 100ms;
    config_installer_.health_probes = 200;
  }

  void TearDown() override {
    // Ends the agents the stand-in tools started, by the pids they recorded.
    for (const auto& entry : std::filesystem::directory_iterator(state_)) {
      std::ifstream in(entry.path());
      int pid = 0;
      if (entry.path().extension() == ".pid") {
        in >> pid;
      } else if (entry.path().extension() == ".loaded") {
        pid = nlohmann::json::parse(in, nullptr, false).value("pid", 0);
      }
      if (pid > 1) ::kill(pid, SIGKILL);
    }
    ::setenv("PATH", old_path_.c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
    ::unsetenv("XDG_DATA_HOME");
    ::unsetenv("XDG_CACHE_HOME");
    ::unsetenv("FAKE_TOOL_FAIL");
  }

  ServiceInstaller systemd_installer() {
    return ServiceInstaller(config_installer_, [this]() -> Result<std::unique_ptr<ServiceManager>> {
      ServiceManagerOptions options;
      options.home = home_;
      options.config_home = config_;
      return native_service_manager(options);
    }, probe_, clock_);
  }

  ServiceInstaller launchd_installer() {
    return ServiceInstaller(config_installer_, [this]() -> Result<std::unique_ptr<ServiceManager>> {
      return std::unique_ptr<ServiceManager>(new LaunchdManager(home_, ::getuid()));
    }, probe_, clock_);
  }

  std::filesystem::path unit_file() const { return config_ / "systemd/user/com.qdz.zorvane.service"; }

  // The recorded tool invocations, each argv joined by blanks.
  std::vector<std::string> tool_calls() const {
    std::vector<std::string> calls;
    std::ifstream in(dir_ / "tool.log");
    for (std::string line; std::getline(in, line);) {
      std::string joined;
      for (const auto& arg : nlohmann::json::parse(line)) joined += (joined.empty() ? "" : " ") + arg.get<std::string>();
      calls.push_back(joined);
    }
    return calls;
  }

  // The longest one wait for the agent may take by the installer's own limit:
  // its probes, each after the interval (a refused probe costs next to nothing).
  std::chrono::milliseconds agent_wait() const {
    return config_installer_.health_probes * config_installer_.health_probe_interval;
  }
  // The hang guard of a sequence that waits for the agent `waits` times: three
  // times what the installer may wait by its own limits (the agent's starts
  // and any wait meant to run out), so that the installer's own error, not the
  // guard, reports an agent that never answers.
  std::chrono::milliseconds setup_guard(int waits = 1) const { return 3 * waits * agent_wait(); }

  bool agent_answers() {
    const std::optional<int> status =
        testing::run_async(rt_, probe_.get_status("localhost", config_installer_.port, "/livez"));
    return status && *status >= 200 && *status < 300;
  }

  testing::TempDir dir_;
  std::filesystem::path home_, config_, state_, resources_;
  std::string old_path_;
  runtime::Runtime rt_{4};
  testing::ScriptedUiHost ui_;
  LoopbackHttpProbe probe_;
  RuntimeClock clock_;
  InstallerConfig config_installer_;
};

TEST_F(InstallerEndToEnd, FreshInstallThenAlreadyRunningThenCleanup) {
  ServiceInstaller installer = systemd_installer();
  Result<void> done = testing::run_async(rt_, installer.setup_daemon_service_internal(ui_), setup_guard());
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(ui_.events(), (std::vector<Event>{ev("service:checking", "Checking service status"),
                                              ev("service:installing", "Installing service"),
                                              ev("service:ready", "Service ready")}));
  const std::string port = std::to_string(config_installer_.port);
  EXPECT_NE(testing::read_file(unit_file()).find("ExecStart=" + (resources_ / "zorvane").string() +
                                                 " run --api-enabled --api-port " + port + "\n"),
            std::string::npos);
  EXPECT_EQ(tool_calls(), (std::vector<std::string>{"systemctl --user daemon-reload",
                                                    "systemctl --user enable --now com.qdz.zorvane.service",
                                                    "systemctl --user start com.qdz.zorvane.service"}));
  EXPECT_TRUE(agent_answers());

  // Registered and answering: nothing is changed.
  testing::ScriptedUiHost again;
  again.set_resource_dir(resources_);
  ASSERT_TRUE(testing::run_async(rt_, installer.setup_daemon_service_internal(again), setup_guard()));
  EXPECT_EQ(again.events(), (std::vector<Event>{ev("service:checking", "Checking service status"),
                                                ev("service:ready", "Service already running")}));
  const auto later = tool_calls();
  EXPECT_EQ(std::vector<std::string>(later.begin() + 3, later.end()),
            std::vector<std::string>{"systemctl --user is-active com.qdz.zorvane.service"});

  auto status = testing::run_async(rt_, check_service_status(installer));
  ASSERT_TRUE(status);
  EXPECT_EQ(status->to_json(), R"({"installed":true,"running":true})");

  ASSERT_TRUE(cleanup_daemon_service(installer));
  EXPECT_FALSE(std::filesystem::exists(unit_file()));
  EXPECT_FALSE(agent_answers());
  status = testing::run_async(rt_, check_service_status(installer));
  EXPECT_EQ(status->to_json(), R"({"installed":false,"running":false})");
}

TEST_F(InstallerEndToEnd, RegistrationWhoseAgentNeverAnswersIsWrittenAgain) {
  // A unit left by an earlier install whose program runs but never listens.
  testing::write_file(unit_file(), "[Service]\nExecStart=/bin/sleep 600\n");
  // The first wait must run out: 6 s, three times an agent's start here idle.
  // The second, for the agent the reinstall starts, has the same limit.
  config_installer_.health_probes = 60;
  ServiceInstaller installer = systemd_installer();
  Result<void> done = testing::run_async(rt_, installer.setup_daemon_service_internal(ui_), setup_guard(2));
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(ui_.events(), (std::vector<Event>{ev("service:checking", "Checking service status"),
                                              ev("service:installing", "Reinstalling service"),
                                              ev("service:installing", "Installing service"),
                                              ev("service:ready", "Service ready")}));
  EXPECT_NE(testing::read_file(unit_file()).find((resources_ / "zorvane").string()), std::string::npos);
  // The old command line was replaced by a restart, not left running.
  const auto calls = tool_calls();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[0], "systemctl --user is-active com.qdz.zorvane.service");
  EXPECT_EQ(calls[1], "systemctl --user start com.qdz.zorvane.service");
  EXPECT_NE(std::find(calls.begin(), calls.end(), "systemctl --user restart com.qdz.zorvane.service"), calls.end());
  EXPECT_TRUE(agent_answers());
}

TEST_F(InstallerEndToEnd, NoAgentExecutableNamesBothCandidates) {
  std::filesystem::remove(resources_ / "zorvane");
  ServiceInstaller installer = systemd_installer();
  Result<void> done = testing::run_async(rt_, installer.setup_daemon_service_internal(ui_));
  ASSERT_FALSE(done);
  EXPECT_EQ(error_text(done.error()), "Binary not found at:\n  " + resources_.string() +
                                          "/../../binaries/zorvane-x86_64-unknown-linux-gnu\n  " +
                                          resources_.string() + "/zorvane");
  EXPECT_TRUE(tool_calls().empty());
}

TEST_F(InstallerEndToEnd, ManagerRefusalsCarryTheirPrefix) {
  ServiceInstaller installer = systemd_installer();
  testing::write_file(unit_file(), "[Service]\nExecStart=/bin/sleep 600\n");
  ::setenv("FAKE_TOOL_FAIL", "start", 1);
  Result<void> started = installer.start_daemon_service();
  ASSERT_FALSE(started);
  EXPECT_EQ(error_text(started.error()),
            "Failed to start service: Job for com.qdz.zorvane.service failed because the control process exited with "
            "error code.");
  ::unsetenv("FAKE_TOOL_FAIL");
  std::filesystem::remove(unit_file());
  Result<void> removed = installer.uninstall_daemon_service();
  ASSERT_FALSE(removed);
  EXPECT_EQ(error_text(removed.error()), "Failed to uninstall service: 'com.qdz.zorvane' is not installed");
}

TEST_F(InstallerEndToEnd, LaunchdBackendInstallsStartsAndRemovesTheAgent) {
  ServiceInstaller installer = launchd_installer();
  Result<void> done = testing::run_async(rt_, installer.setup_daemon_service_internal(ui_), setup_guard());
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(ui_.events().back(), ev("service:ready", "Service ready"));
  const auto plist = home_ / "Library/LaunchAgents/com.qdz.zorvane.plist";
  EXPECT_EQ(testing::read_file(plist), agent_property_list("com.qdz.zorvane", resources_ / "zorvane",
                                                           config_installer_.agent_arguments()));
  const std::string uid = std::to_string(::getuid());
  const auto calls = tool_calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "launchctl bootstrap gui/" + uid + " " + plist.string()), calls.end());
  EXPECT_EQ(calls.back(), "launchctl kickstart gui/" + uid + "/com.qdz.zorvane");
  EXPECT_TRUE(agent_answers());
  EXPECT_TRUE(*testing::run_async(rt_, installer.is_service_installed()));

  ASSERT_TRUE(installer.stop_daemon_service());
  EXPECT_FALSE(agent_answers());
  EXPECT_TRUE(*testing::run_async(rt_, installer.is_service_installed()));  // stopped, still registered
  ASSERT_TRUE(installer.start_daemon_service());
  EXPECT_TRUE(testing::run_async(rt_, installer.wait_for_daemon_healthy(nullptr), setup_guard()));

  ASSERT_TRUE(cleanup_daemon_service(installer));
  EXPECT_FALSE(std::filesystem::exists(plist));
  EXPECT_FALSE(agent_answers());
  EXPECT_FALSE(*testing::run_async(rt_, installer.is_service_installed()));
}

// Run only by the next test, as a program of its own: installs and starts an
// agent, writes its pid to $ZORVANE_ABORT_PROBE, then aborts as the hang
// guard does, without TearDown.
TEST_F(InstallerEndToEnd, DISABLED_AbortsWithItsAgentRunning) {
  const char* report = std::getenv("ZORVANE_ABORT_PROBE");
  ASSERT_NE(report, nullptr);
  ServiceInstaller installer = systemd_installer();
  ASSERT_TRUE(testing::run_async(rt_, installer.setup_daemon_service_internal(ui_), setup_guard()));
  testing::write_file(report, testing::read_file(state_ / "com.qdz.zorvane.service.pid"));
  std::abort();
}

TEST_F(InstallerEndToEnd, AnAbortedTestLeavesNoAgentRunning) {
  const std::filesystem::path report = dir_ / "aborted-agent.pid";
  ::setenv("ZORVANE_ABORT_PROBE", report.c_str(), 1);
  testing::ChildProcess inner = testing::ChildProcess::spawn(
      {std::filesystem::read_symlink("/proc/self/exe").string(), "--gtest_also_run_disabled_tests",
       "--gtest_filter=InstallerEndToEnd.DISABLED_AbortsWithItsAgentRunning"});
  ::unsetenv("ZORVANE_ABORT_PROBE");
  const int status = inner.reap();
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) << "wait status " << status;
  const pid_t agent = std::stoi(testing::read_file(report));
  ASSERT_GT(agent, 1);
  const bool gone = testing::wait_until([&] { return testing::process_gone(agent); });
  if (!gone) ::kill(agent, SIGKILL);
  EXPECT_TRUE(gone) << "the aborted program's agent " << agent << " still runs";
}

}  // namespace
}  // namespace zorvane::desktop
