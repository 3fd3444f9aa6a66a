/*
 * Runs an agent executable as a child process for tests, either once to its end or for as long as
 * an object lives. Both ways build null-ended argument and environment lists, send the child's
 * standard error to a file and learn its fate through waitpid. The long-lived form polls that file
 * for text and may start the child again on another port. Its waits, signals and destructor share
 * the pid and a flag telling whether that pid was already collected.
 */
#include "support/agent_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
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

std::vector<std::string> environment_with(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

std::vector<char*> exec_list(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

std::string exit_said(int status) {
  // wait_exit returns -1 after killing the agent; it is no real wait status, so it is caught
  // before the W macros take the value apart.
  if (status == -1) return "still running at the guard";
  if (WIFEXITED(status)) return "exited with " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    return "killed by signal " + std::to_string(WTERMSIG(status)) + " (" + ::strsignal(WTERMSIG(status)) + ")";
  }
  return "wait status " + std::to_string(status);
}

// Walks back from the end and stops just after the newline before the wanted lines. For "a\nb\n"
// and a count of 1, begin goes from 4 to 3 past the final newline, then to 2, and "b\n" is
// returned. Text with fewer lines comes back whole.
std::string last_lines(const std::string& text, std::size_t count) {
  std::size_t begin = text.size();
  // A final newline ends the last line; it does not start an empty one.
  if (begin > 0 && text[begin - 1] == '\n') --begin;
  for (std::size_t seen = 0; begin > 0; --begin) {
    if (text[begin - 1] == '\n' && ++seen == count) break;
  }
  return text.substr(begin);
}

AgentRun run_agent(const std::string& program, std::vector<std::string> args, const std::vector<std::string>& env) {
  arm_reaper();
  TempDir dir;
  args.insert(args.begin(), program);
  std::vector<std::string> envs = environment_with(env);
  auto argv = exec_list(args);
  auto envp = exec_list(envs);
  const std::string out = (dir / "out").string(), err = (dir / "err").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  AgentRun ran;
  if (rc != 0) return ran;
  int status = 0;
  const bool ended = wait_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; });
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  } else if (WIFEXITED(status)) {
    ran.code = WEXITSTATUS(status);
  }
  ran.out = read_file(dir / "out");
  ran.err = read_file(dir / "err");
  return ran;
}

AgentProcess::AgentProcess(std::string program, std::vector<std::string> extra, uint16_t port,
                           std::vector<std::string> env, std::filesystem::path base,
                           std::vector<std::string> wrapper)
    : base_(base.empty() ? dir_.path() : std::move(base)),
      own_port_(port == 0),
      port_(port == 0 ? free_port() : port) {
  arm_reaper();  // the agent and its services end with this program, even when it aborts
  args_ = std::move(wrapper);
  args_.insert(args_.end(), {program, "run", "--api-enabled", "--api-port"});
  // The port is the next element added, so the current size is its index: 4 without a wrapper, 7
  // behind a wrapper of three words. wait_until_serving rewrites that element before a retry.
  port_arg_ = args_.size();
  args_.insert(args_.end(), {std::to_string(port_), "--data-dir", data_dir().string(), "--cache-dir",
                             cache_dir().string()});
  args_.insert(args_.end(), extra.begin(), extra.end());
  env_ = environment_with(env);
  spawn();
}

void AgentProcess::spawn() const {
  std::vector<std::string> args = args_;
  auto argv = exec_list(args);
  std::vector<std::string> env_strings = env_;
  auto envp = exec_list(env_strings);

  // The log lies in dir_ even when base_ points elsewhere, so agents sharing a base keep separate
  // logs. O_TRUNC empties it on a retry, so the earlier run's messages cannot decide the next
  // wait.
  const std::string log = (dir_ / "agent.log").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args.front().c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  pid_ = pid;
  reaped_ = false;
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
    // With WNOHANG, waitid also returns 0 while the child still runs; si_pid then stays 0, and
    // comparing it with pid_ tells the two cases apart.
    exited = reaped_ || (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                         info.si_pid == pid_);
    return exited;
  });
  // The poll also ends on exit, and the agent may have written the text between the search and the
  // exit check, so the file is searched once more.
  return seen && output().find(text) != std::string::npos;
}

bool AgentProcess::wait_until_serving() const {
  for (int attempt = 1;; ++attempt) {
    if (wait_for_output("Agent started")) return http_request(port_, "/livez").status == 200;
    const std::string said = output();
    const bool port_taken = said.find("control API cannot listen on") != std::string::npos &&
                            said.find("Address already in use") != std::string::npos;
    // A retry needs a port chosen here, both phrases in the log and a child that started. The
    // fifth failed attempt is final, so there are at most four restarts.
    if (!own_port_ || !port_taken || attempt == 5 || pid_ <= 0) return false;
    // Collects the failed child before spawn overwrites pid_, the only record of it.
    if (!reaped_) ::waitpid(pid_, nullptr, 0);
    port_ = free_port();
    args_[port_arg_] = std::to_string(port_);
    spawn();
  }
}

// Once the child is reaped the system may give its pid to an unrelated process, hence the check of
// reaped_.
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
