#include "desktop/core/systemd_manager.h"

#include <fmt/format.h>

namespace zorvane::desktop {
namespace {

// One word of ExecStart: quoted when it holds anything but plain characters.
Result<std::string> exec_word(std::string_view word) {
  std::string body;
  bool plain = !word.empty();
  for (char c : word) {
    if (c == '\n' || c == '\r' || c == '\0') {
      return ZorvaneError::service_control(fmt::format("'{}' cannot be written into a unit file", word));
    }
    const bool ordinary = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                          c == '/' || c == '.' || c == '-' || c == '_' || c == '+' || c == ',' || c == ':' || c == '=';
    if (!ordinary) plain = false;
    switch (c) {
      case '%': body += "%%"; break;
      case '$': body += "$$"; break;
      case '\\': body += "\\\\"; break;
      case '"': body += "\\\""; break;
      default: body += c;
    }
  }
  if (plain) return body;
  return "\"" + body + "\"";
}

}  // namespace

Result<std::string> agent_unit(const ServiceLabel& label, const std::filesystem::path& program,
                               const std::vector<std::string>& arguments) {
  ZORVANE_TRY_ASSIGN(std::string exec, exec_word(program.string()));
  for (const auto& arg : arguments) {
    ZORVANE_TRY_ASSIGN(std::string word, exec_word(arg));
    exec += " " + word;
  }
  // TimeoutStopSec: the agent's own stop ends every service within the
  // forced shutdown time-out (30 s), 10 s more for a SIGKILL to take and 5 s
  // for the ports, after at most 20 s of waiting for its loops; the rest is
  // a margin. Said here, since a service manager's default may be shorter.
  // LimitNOFILE: the agent raises its soft limit of open files to the hard
  // one at start (about five per running service), so the hard one is set
  // here as a service manager's own default is (524288, about 100 000
  // services; a user manager whose own hard limit is lower gives that one);
  // the soft one, 1024, is what the agent gives back to its children.
  return fmt::format(
      "[Unit]\n"
      "Description=Zorvane agent ({})\n"
      "\n"
      "[Service]\n"
      "Type=simple\n"
      "ExecStart={}\n"
      "Restart=always\n"
      "RestartSec=1\n"
      "TimeoutStopSec=90\n"
      "LimitNOFILE=1024:524288\n"
      "\n"
      "[Install]\n"
      "WantedBy=default.target\n",
      label.text(), exec);
}

Result<std::string> SystemdManager::registration(const ServiceLabel& label, const std::filesystem::path& program,
                                                 const std::vector<std::string>& arguments) const {
  return agent_unit(label, program, arguments);
}

SystemdManager::SystemdManager(std::filesystem::path config_home) : config_home_(std::move(config_home)) {}

Result<void> SystemdManager::set_level(ServiceLevel level) {
  level_ = level;
  return ok();
}

std::filesystem::path SystemdManager::unit_path(const ServiceLabel& label) const {
  const std::filesystem::path dir =
      level_ == ServiceLevel::User ? config_home_ / "systemd" / "user" : std::filesystem::path("/etc/systemd/system");
  return dir / unit_name(label);
}

std::vector<std::string> SystemdManager::command(std::vector<std::string> args) const {
  std::vector<std::string> argv{"systemctl"};
  if (level_ == ServiceLevel::User) argv.push_back("--user");
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

Result<void> SystemdManager::install(const InstallRequest& request) {
  const auto path = unit_path(request.label);
  const bool existed = std::filesystem::exists(path);
  const std::string unit = unit_name(request.label);
  ZORVANE_TRY(write_registration_file(path, request.contents));
  ZORVANE_TRY(run_tool_checked(command({"daemon-reload"})));
  ZORVANE_TRY(run_tool_checked(command({"enable", "--now", unit})));
  if (existed) ZORVANE_TRY(run_tool_checked(command({"restart", unit})));
  return ok();
}

Result<void> SystemdManager::uninstall(const ServiceLabel& label) {
  const auto path = unit_path(label);
  if (!std::filesystem::exists(path)) {
    return ZorvaneError::service_control(fmt::format("'{}' is not installed", label.text()));
  }
  ZORVANE_TRY(run_tool_checked(command({"disable", "--now", unit_name(label)})));
  std::error_code ec;
  std::filesystem::remove(path, ec);
  if (ec) return ZorvaneError::service_control(fmt::format("cannot remove '{}': {}", path.string(), ec.message()));
  ZORVANE_TRY(run_tool_checked(command({"daemon-reload"})));
  return ok();
}

Result<void> SystemdManager::start(const ServiceLabel& label) {
  ZORVANE_TRY(run_tool_checked(command({"start", unit_name(label)})));
  return ok();
}

Result<void> SystemdManager::stop(const ServiceLabel& label) {
  ZORVANE_TRY(run_tool_checked(command({"stop", unit_name(label)})));
  return ok();
}

Result<ManagerStatus> SystemdManager::status(const ServiceLabel& label) {
  if (!std::filesystem::exists(unit_path(label))) return ManagerStatus{ManagerStatus::State::NotInstalled, {}};
  ZORVANE_TRY_ASSIGN(ToolRun run, run_tool(command({"is-active", unit_name(label)})));
  std::string word = run.out;
  while (!word.empty() && (word.back() == '\n' || word.back() == ' ' || word.back() == '\r')) word.pop_back();
  if (run.exit_code == 0 && word == "active") return ManagerStatus{ManagerStatus::State::Running, {}};
  return ManagerStatus{ManagerStatus::State::Stopped, word.empty() ? std::string("unknown") : word};
}

}  // namespace zorvane::desktop
