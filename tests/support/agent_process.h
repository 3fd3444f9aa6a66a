// The agent executable run as a child for the length of a test: its own
// temporary data and cache directories, a free loopback port for the control
// API, its standard error kept in a file the test can search, and a kill of
// the agent (never of anything else) when the object dies while it still runs,
// and by the program's reaper (reaper.h) when the program aborts first. Also
// the agent's command line run once to its end (run_agent), and the pieces
// both build an exec from.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace zorvane::testing {

// This process's environment followed by `extra` ("NAME=value" entries).
std::vector<std::string> environment_with(const std::vector<std::string>& extra);
// Pointers to the strings' characters followed by nullptr, as exec takes its
// argument and environment lists; valid while `strings` lives unchanged.
std::vector<char*> exec_list(std::vector<std::string>& strings);

// How a wait status of wait_exit reads: "exited with 0", "killed by signal 6
// (Aborted)", or "still running at the guard" for -1.
std::string exit_said(int status);
// The last `count` lines of `text`: where an agent's output says why it ended.
std::string last_lines(const std::string& text, std::size_t count);

// What one run of a command line left behind.
struct AgentRun {
  int code = -1;  // exit code; -1 when it did not start or did not exit by itself
  std::string out, err;
};

// Runs `program` with `args` to its end, with standard input on /dev/null and
// `env` entries added to the environment; killed once the hang guard passes.
AgentRun run_agent(const std::string& program, std::vector<std::string> args,
                   const std::vector<std::string>& env = {});

class AgentProcess {
 public:
  // Starts `program run --api-enabled --api-port {port} --data-dir ... --cache-dir ...`
  // followed by `extra`; port 0 picks a free one. `env` entries ("NAME=value")
  // are added to the agent's environment. With `base` the data and cache
  // directories lie under it (to start a second agent on the directories of
  // an earlier one) instead of under a directory of its own. A `wrapper`
  // (a program found in PATH and its arguments) runs first and must exec
  // the agent's command line that follows it, so that its pid is the
  // agent's: {"prlimit", "--nofile=256:4096", "--"} starts it with those limits.
  AgentProcess(std::string program, std::vector<std::string> extra = {}, uint16_t port = 0,
               std::vector<std::string> env = {}, std::filesystem::path base = {},
               std::vector<std::string> wrapper = {});
  ~AgentProcess();
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  pid_t pid() const { return pid_; }
  uint16_t port() const { return port_; }
  std::filesystem::path data_dir() const { return base_ / "data"; }
  std::filesystem::path cache_dir() const { return base_ / "cache"; }
  const std::filesystem::path& base() const { return base_; }

  // Standard error so far.
  std::string output() const;
  // Waits (hang-guarded) until standard error holds `text`; false when the
  // agent exited first or the guard passed.
  bool wait_for_output(const std::string& text) const;
  // Waits until the control API answers /livez with 200. An agent given a
  // free port that another program took before the agent could listen on it
  // is started again on another (a few times), so that only a test's own
  // port can make this fail.
  bool wait_until_serving() const;

  // Sends a signal to the agent.
  bool signal(int sig) const;
  // The wait status once it exited, or -1 when it still runs after `limit`
  // (it is then killed).
  int wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(60));

 private:
  // Starts the command line (again, on a retry).
  void spawn() const;

  TempDir dir_;
  std::filesystem::path base_;
  mutable std::vector<std::string> args_;
  std::size_t port_arg_ = 0;  // where the port stands in args_
  bool own_port_ = false;     // chosen here, so another may be chosen
  std::vector<std::string> env_;
  mutable pid_t pid_ = -1;
  mutable uint16_t port_ = 0;
  mutable bool reaped_ = false;
};

}  // namespace zorvane::testing
