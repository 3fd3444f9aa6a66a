#include "support/process_group.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>

#include "support/proc_file.h"
#include "support/run_async.h"

namespace zorvane::testing {

namespace {

struct Member {
  pid_t pid;
  char state;
};

std::vector<Member> members_of(pid_t pgid) {
  std::vector<Member> out;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename();
    pid_t pid = 0;
    if (std::from_chars(name.data(), name.data() + name.size(), pid).ec != std::errc()) continue;
    const std::string stat = read_proc_file(it->path() / "stat");
    // "pid (comm) state ppid pgrp ...": the command may hold spaces and parentheses.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    pid_t ppid = 0, group = 0;
    if (rest >> state >> ppid >> group && group == pgid) out.push_back({pid, state.empty() ? '?' : state[0]});
  }
  return out;
}

// A SIGKILL sent to a group is queued for each member at once, but each one
// ends only once the scheduler runs it: on a busy machine a member can still
// show as sleeping after its group's leader has died and been reaped. Such a
// member is dying, not left over.
bool kill_pending(pid_t pid) {
  std::istringstream status(read_proc_file("/proc/" + std::to_string(pid) + "/status"));
  constexpr unsigned long long kKillBit = 1ULL << (SIGKILL - 1);
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("SigPnd:", 0) != 0 && line.rfind("ShdPnd:", 0) != 0) continue;
    if (std::stoull(line.substr(7), nullptr, 16) & kKillBit) return true;
  }
  return false;
}

// Waits (bounded by the hang guard) until a dying member has ended.
void await_end(pid_t pid) {
  const auto give_up = std::chrono::steady_clock::now() + kHangGuard;
  while (std::chrono::steady_clock::now() < give_up) {
    const std::string stat = read_proc_file("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z') return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace

std::vector<pid_t> processes_in_group(pid_t pgid) {
  std::vector<pid_t> out;
  for (const Member& m : members_of(pgid)) out.push_back(m.pid);
  return out;
}

std::vector<pid_t> running_in_group(pid_t pgid) {
  std::vector<pid_t> out;
  for (const Member& m : members_of(pgid)) {
    if (m.state != 'Z' && m.state != 'X') out.push_back(m.pid);
  }
  return out;
}

std::vector<pid_t> kill_leftovers(pid_t pgid) {
  const std::vector<Member> members = members_of(pgid);
  std::vector<pid_t> running;
  for (const Member& m : members) {
    if (m.state == 'Z') continue;
    if (kill_pending(m.pid)) {
      await_end(m.pid);
      continue;
    }
    running.push_back(m.pid);
  }
  if (pgid <= 1 || pgid == ::getpgrp()) return running;
  if (!running.empty()) ::kill(-pgid, SIGKILL);
  for (const Member& m : members) ::waitpid(m.pid, nullptr, 0);  // ECHILD for those that are not ours
  return running;
}

bool process_gone(pid_t pid) { return ::kill(pid, 0) == -1 && errno == ESRCH; }

}  // namespace zorvane::testing
