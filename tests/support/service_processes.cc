/*
 * Live processes are matched to services by reading working directories from /proc, and markers
 * are read from the data directory. marker_process_disagreement compares the two, and the guard
 * uses the same scan to find what to kill. Processes can start or end during a scan, so each
 * result is a snapshot and vanished entries are skipped.
 */
#include "support/service_processes.h"

#include <signal.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/proc_file.h"

namespace zorvane::testing {
namespace fs = std::filesystem;

namespace {

// The state letter of /proc/PID/stat, after the command's closing parenthesis.
char process_state(const fs::path& proc_dir) {
  const std::string stat = read_proc_file((proc_dir / "stat").string());
  // The command may itself contain parentheses, so the last one counts: in "12 (a) b) S" it is at
  // index 8, and the state is at 10.
  const std::size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

}  // namespace

std::map<std::string, std::set<pid_t>> service_process_groups(const fs::path& data_dir) {
  std::error_code ec;
  // The kernel reports working directories with symbolic links resolved, so the services path must
  // be resolved too or the comparison below would miss.
  const fs::path services = fs::weakly_canonical(data_dir / "services", ec);
  std::map<std::string, std::set<pid_t>> out;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code link_ec;
    const fs::path cwd = fs::read_symlink(entry.path() / "cwd", link_ec);
    // Only a direct child of services matches: a process in services/echo/bin has services/echo as
    // its parent and is skipped. The link cannot be read when the process has gone or access is
    // denied.
    if (link_ec || cwd.parent_path() != services) continue;
    const char state = process_state(entry.path());
    if (state == 'Z' || state == 'X' || state == '?') continue;
    // getpgid returns -1 if the process has just ended. Dropping that also matters to the guard,
    // which negates the group and would otherwise signal pid 1.
    const pid_t group = ::getpgid(static_cast<pid_t>(std::stol(name)));
    if (group > 0) out[cwd.filename().string()].insert(group);
  }
  return out;
}

std::optional<pid_t> marker_pid(const fs::path& data_dir, const std::string& name) {
  const std::string text = read_proc_file((data_dir / "services" / name / "instance.json").string());
  // With exceptions off, missing or half-written text gives a discarded value, which becomes
  // nullopt below.
  const nlohmann::json marker = nlohmann::json::parse(text, nullptr, false);
  if (marker.is_discarded() || !marker.is_object() || !marker.contains("process") || !marker["process"].is_object())
    return std::nullopt;
  const nlohmann::json& pid = marker["process"]["pid"];
  if (!pid.is_number_unsigned()) return std::nullopt;
  return pid.get<pid_t>();
}

std::vector<fs::path> temporary_markers(const fs::path& data_dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  // With an error code, a missing services directory gives an empty loop instead of an exception.
  for (const auto& service : fs::directory_iterator(data_dir / "services", ec)) {
    std::error_code inner;
    for (const auto& entry : fs::directory_iterator(service.path(), inner)) {
      const std::string file = entry.path().filename().string();
      if (file.starts_with(".instance.json.") && file.ends_with(".tmp")) out.push_back(entry.path());
    }
  }
  return out;
}

std::string marker_process_disagreement(const fs::path& data_dir, const std::set<std::string>& names) {
  const auto groups = service_process_groups(data_dir);
  std::string out;
  for (const std::string& name : names) {
    const auto it = groups.find(name);
    // No running group means no complaint, even if a marker exists. With group 412 running and 400
    // recorded for echo, the text is "echo: group 412 runs, the marker records 400; ".
    const std::set<pid_t> running = it == groups.end() ? std::set<pid_t>{} : it->second;
    const std::optional<pid_t> recorded = marker_pid(data_dir, name);
    if (running.size() > 1) out += fmt::format("{}: {} process groups run; ", name, running.size());
    if (running.size() == 1 && !recorded) out += fmt::format("{}: group {} runs with no marker; ", name, *running.begin());
    if (running.size() == 1 && recorded && *recorded != *running.begin()) {
      out += fmt::format("{}: group {} runs, the marker records {}; ", name, *running.begin(), *recorded);
    }
  }
  return out;
}

ServiceProcessGuard::~ServiceProcessGuard() {
  for (const auto& [name, groups] : service_process_groups(data_dir_)) {
    // A negative pid signals the whole group, so members that have left the service directory are
    // killed too.
    for (pid_t group : groups) ::kill(-group, SIGKILL);
  }
}

}  // namespace zorvane::testing
