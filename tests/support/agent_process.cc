#include "support/agent_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include "support/http_client.h"
#include "support/ports.h"
#include "support/reaper.h"
#include "support/run_async.h"

extern char** environ;

namespace zorvane::testing {
namespace {

using namespace std::chrono_literals;

}  // namespace

AgentProcess::AgentProcess(std::string program, std::vector<std::string> extra, uint16_t port,
                           std::vector<std::string> env, std::filesystem::path base,
                           std::vector<std::string> wrapper)
    : base_(base.empty() ? dir_.path() : std::move(base)), port_(port == 0 ? free_port() : port) {
  arm_reaper();  // the agent and its services end with this program, even when it aborts
  std::vector<std::string> args = std::move(wrapper);
  args.insert(args.end(), {program, "run", "--api-enabled", "--api-port", std::to_string(port_), "--data-dir",
                           data_dir().string(), "--cache-dir", cache_dir().string()});
  args.insert(args.end(), extra.begin(), extra.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) env_strings.emplace_back(*e);
  env_strings.insert(env_strings.end(), env.begin(), env.end());
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);

  const std::string log = (dir_ / "agent.log").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  if (posix_spawnp(&pid_, args.front().c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
}

AgentProcess::~AgentProcess() {
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

std::string AgentProcess::output() const { return read_file(dir_ / "agent.log"); }

bool AgentProcess::wait_for_output(const std::string& text) const {
  bool exited = false;
  const bool seen = wait_until([&] {
    if (output().find(text) != std::string::npos) return true;
    // Exited (a zombie) without being reaped, so wait_exit still sees it.
    siginfo_t info{};
    exited = reaped_ || (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                         info.si_pid == pid_);
    return exited;
  });
  return seen && output().find(text) != std::string::npos;
}

bool AgentProcess::wait_until_serving() const {
  return wait_for_output("Agent started") && http_request(port_, "/livez").status == 200;
}

bool AgentProcess::signal(int sig) const { return pid_ > 0 && !reaped_ && ::kill(pid_, sig) == 0; }

int AgentProcess::wait_exit(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return -1;
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < give_up) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      reaped_ = true;
      return status;
    }
    std::this_thread::sleep_for(10ms);
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  reaped_ = true;
  return -1;
}

}  // namespace zorvane::testing
