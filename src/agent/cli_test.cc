// The agent's command line as a user meets it: --version, the help of `run`
// with its defaults, one exit code (2) for every usage error with a message
// that names it, NO_COLOR on a terminal, and the line that says the control
// API is off.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "support/agent_process.h"
#include "support/ports.h"
#include "support/reaper.h"
#include "support/run_async.h"
#include "support/temp_dir.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

using zorvane::testing::AgentRun;
using zorvane::testing::environment_with;
using zorvane::testing::exec_list;

// Runs the agent with `args` to its end (killed after the hang guard).
AgentRun run_cli(std::vector<std::string> args, const std::vector<std::string>& env = {}) {
  return zorvane::testing::run_agent(ZORVANE_AGENT_PATH, std::move(args), env);
}

struct UsageCase {
  std::string name;
  std::vector<std::string> args;
  std::string expected_in_err;
};

// Every usage error: exit code 2, what is wrong, and where to read more.
TEST(AgentCommandLine, EveryUsageErrorExitsWithTwoAndSaysWhatIsWrong) {
  // The first entry has no word to name, so CLI11 reports the missing subcommand. With "--verbose
  // stop", main skips the word that begins with a dash and names "stop" before the options are
  // parsed. 70000 fails the port range 1 to 65535, and 0 the thread range 1 to 256.
  const std::vector<UsageCase> cases = {
      {"no subcommand", {}, "A subcommand is required"},
      {"unknown subcommand", {"status"}, "zorvane: unknown subcommand 'status'"},
      {"unknown subcommand after a flag", {"--verbose", "stop"}, "zorvane: unknown subcommand 'stop'"},
      {"unknown option", {"run", "--bogus"}, "--bogus"},
      {"port out of range", {"run", "--api-port", "70000"}, "--api-port"},
      {"port not a number", {"run", "--api-port", "x"}, "--api-port"},
      {"unknown log level", {"run", "--log-level", "loud"}, "zorvane: invalid --log-level 'loud'"},
      {"no threads", {"run", "--threads", "0"}, "--threads"},
      {"threads not a number", {"run", "--threads", "many"}, "--threads"},
  };
  for (const UsageCase& c : cases) {
    const AgentRun ran = run_cli(c.args);
    EXPECT_EQ(ran.code, 2) << c.name << "\n" << ran.err;
    EXPECT_THAT(ran.err, HasSubstr(c.expected_in_err)) << c.name;
    EXPECT_THAT(ran.err, HasSubstr("Run with --help for more information.")) << c.name;
    if (!c.args.empty()) {
      EXPECT_THAT(ran.err, Not(HasSubstr("A subcommand is required"))) << c.name;
    }
  }
}

TEST(AgentCommandLine, VersionPrintsTheVersionAndExitsWithZero) {
  const AgentRun ran = run_cli({"--version"});
  EXPECT_EQ(ran.code, 0) << ran.err;
  EXPECT_EQ(ran.out, "zorvane 0.1.0\n");
}

TEST(AgentCommandLine, RunHelpShowsTheDefaults) {
  const AgentRun ran = run_cli({"run", "--help"}, {"XDG_DATA_HOME=/xdg/data", "XDG_CACHE_HOME=/xdg/cache"});
  EXPECT_EQ(ran.code, 0) << ran.err;
  for (const char* shown : {"7333", "/xdg/data/zorvane", "/xdg/cache/zorvane", "5s", "info"}) {
    EXPECT_THAT(ran.out, HasSubstr(shown)) << ran.out;
  }
  // The match cannot cross a line end, so the default of another option does not satisfy it, and
  // the newline after the 2 rules out a value such as 20.
  EXPECT_THAT(ran.out, ::testing::ContainsRegex("--threads [^\n]*=2\n")) << ran.out;
}

// The agent's standard error on a terminal until it has started, then
// SIGTERM; everything it wrote there.
std::string terminal_output_until_started(const std::vector<std::string>& env) {
  zorvane::testing::arm_reaper();
  zorvane::testing::TempDir dir;
  // Without --api-enabled here, the agent prints the line that
  // WithoutApiEnabledOneLineSaysTheApiIsOff looks for.
  std::vector<std::string> args = {ZORVANE_AGENT_PATH, "run",
                                   "--api-port", std::to_string(zorvane::testing::free_port()),
                                   "--data-dir", (dir / "data").string(),
                                   "--cache-dir", (dir / "cache").string()};
  std::vector<std::string> envs = environment_with(env);
  envs.emplace_back("TERM=xterm-256color");
  // Built before the fork, so the child only has to call execve and _exit; allocating memory there
  // could deadlock if another thread held the heap lock.
  auto argv = exec_list(args);
  auto envp = exec_list(envs);
  int master = -1;
  // The child gets the new terminal as its standard input, output and error, so the agent finds a
  // terminal there and the parent reads both output streams through master.
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  std::string seen;
  if (pid < 0) return seen;
  // True only when bytes were added. A time-out, an error and the end of output all give false; on
  // Linux a read from master fails with EIO once the child's side is closed.
  const auto read_some = [&](int timeout_ms) {
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return false;
    char buf[4096];
    const ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) return false;
    seen.append(buf, static_cast<std::size_t>(n));
    return true;
  };
  (void)zorvane::testing::wait_until([&] {
    read_some(10);
    return seen.find("Agent started") != std::string::npos;
  });
  ::kill(pid, SIGTERM);
  // Collects the shutdown output until the terminal closes or stays silent for five seconds; the
  // limit holds per read, not in total. Closing master earlier would hang up the terminal and send
  // the agent SIGHUP.
  while (read_some(5000)) {
  }
  ::close(master);
  int status = 0;
  // With WNOHANG, waitpid gives 0 while the agent still runs and its pid once it is reaped. If the
  // wait runs out, SIGKILL and a blocking waitpid make sure no zombie stays behind.
  if (!zorvane::testing::wait_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; })) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  return seen;
}

TEST(AgentCommandLine, NoColorTurnsTheTerminalColoursOff) {
  struct Case {
    std::string name;
    std::vector<std::string> env;
    bool coloured;
  };
  const std::vector<Case> cases = {
      {"a terminal", {}, true},
      {"NO_COLOR=1", {"NO_COLOR=1"}, false},
      {"NO_COLOR empty", {"NO_COLOR="}, true},
  };
  for (const Case& c : cases) {
    const std::string seen = terminal_output_until_started(c.env);
    // Checked first because an agent that never started leaves no escape sequence either, and
    // would pass the NO_COLOR=1 case for the wrong reason.
    ASSERT_THAT(seen, HasSubstr("Agent started")) << c.name;
    EXPECT_EQ(seen.find("\x1b[") != std::string::npos, c.coloured) << c.name << "\n" << seen;
  }
}

TEST(AgentCommandLine, WithoutApiEnabledOneLineSaysTheApiIsOff) {
  const std::string seen = terminal_output_until_started({"NO_COLOR=1"});
  ASSERT_THAT(seen, HasSubstr("Agent started"));
  // The port is chosen per run, so the match ends at the colon.
  EXPECT_THAT(seen, HasSubstr("zorvane: control API off: nothing answers on 127.0.0.1:"));
  EXPECT_THAT(seen, HasSubstr(" (start with --api-enabled)"));
}

}  // namespace
