// Runs the built agent and stops it with a signal: it must end with exit code 0.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

extern char** environ;

namespace {

using namespace std::chrono_literals;

constexpr auto kGuard = 30s;  // failure guard only

struct Agent {
  pid_t pid = -1;
  int stderr_fd = -1;
};

Agent start_agent() {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addclose(&actions, fds[1]);
  const char* argv[] = {ZORVANE_AGENT_PATH, "run", "--api-enabled", "--api-port", "7333", nullptr};
  Agent agent;
  EXPECT_EQ(posix_spawn(&agent.pid, ZORVANE_AGENT_PATH, &actions, nullptr, const_cast<char**>(argv), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  agent.stderr_fd = fds[0];
  return agent;
}

// Reads the agent's standard error until `text` shows up (or it closes).
bool wait_for_output(int fd, const std::string& text, std::string& seen) {
  const auto deadline = std::chrono::steady_clock::now() + kGuard;
  while (seen.find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buf[512];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    seen.append(buf, static_cast<size_t>(n));
  }
  return true;
}

// The exit status, or -1 when the agent is still running after the guard.
int wait_exit(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + kGuard;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return status;
    std::this_thread::sleep_for(10ms);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return -1;
}

class AgentSignal : public ::testing::TestWithParam<int> {};

TEST_P(AgentSignal, StopsCleanlyWithExitZero) {
  Agent agent = start_agent();
  ASSERT_GT(agent.pid, 0);
  std::string seen;
  // The signal handlers are in place once the agent reports that it started.
  ASSERT_TRUE(wait_for_output(agent.stderr_fd, "Agent started", seen)) << seen;
  ASSERT_EQ(kill(agent.pid, GetParam()), 0);
  const int status = wait_exit(agent.pid);
  EXPECT_TRUE(wait_for_output(agent.stderr_fd, "Agent stopped", seen)) << seen;
  close(agent.stderr_fd);
  ASSERT_NE(status, -1) << "the agent did not stop";
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_NE(seen.find("api_enabled=true api_port=7333"), std::string::npos) << seen;
}

INSTANTIATE_TEST_SUITE_P(Agent, AgentSignal, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto& info) { return info.param == SIGTERM ? std::string("sigterm") : std::string("sigint"); });

TEST(Agent, RejectsAnInvalidPort) {
  const char* argv[] = {ZORVANE_AGENT_PATH, "run", "--api-port", "70000", nullptr};
  pid_t pid = -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  ASSERT_EQ(posix_spawn(&pid, ZORVANE_AGENT_PATH, &actions, nullptr, const_cast<char**>(argv), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  const int status = wait_exit(pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_NE(WEXITSTATUS(status), 0);
}

}  // namespace
