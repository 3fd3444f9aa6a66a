/*
 * Runs launchd services through `launchctl` and one property list file per label. No service state
 * is kept in the object: the calls work it out afresh from whether the file exists and whether
 * launchctl can print the label. The level picks both the directory and the domain, so set_level
 * has to come before the calls it is meant for.
 */
#include "desktop/core/launchd_manager.h"

#include <fmt/format.h>


namespace zorvane::desktop {
namespace {

constexpr std::string_view kHead =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n"
    "<dict>\n";

// Each input character is looked at once, so the ampersand of an entity just written is not
// escaped again: a&b<c becomes a&amp;b&lt;c. Quotes pass unchanged, which suits text between tags
// but not attribute values.
std::string xml_escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

ZorvaneError not_installed(const ServiceLabel& label) {
  return ZorvaneError::service_control(fmt::format("'{}' is not installed", label.text()));
}

}  // namespace

std::string agent_property_list(const std::string& label, const std::filesystem::path& program,
                                const std::vector<std::string>& arguments) {
  const std::string name = xml_escaped(label);
  std::string out(kHead);
  out += "    <key>Label</key>\n";
  out += "    <string>" + name + "</string>\n";
  out += "    <key>ProgramArguments</key>\n";
  out += "    <array>\n";
  // There is no Program key, so launchd takes the executable from this first entry, and the
  // arguments must follow it in order.
  out += "        <string>" + xml_escaped(program.string()) + "</string>\n";
  for (const auto& arg : arguments) out += "        <string>" + xml_escaped(arg) + "</string>\n";
  out += "    </array>\n";
  out += "    <key>RunAtLoad</key>\n";
  out += "    <true/>\n";
  out += "    <key>KeepAlive</key>\n";
  out += "    <true/>\n";
  out += "    <key>AssociatedBundleIdentifiers</key>\n";
  out += "    <array>\n";
  out += "        <string>" + name + "</string>\n";
  out += "    </array>\n";
  out += "</dict>\n";
  out += "</plist>";
  return out;
}

Result<std::string> LaunchdManager::registration(const ServiceLabel& label, const std::filesystem::path& program,
                                                 const std::vector<std::string>& arguments) const {
  return agent_property_list(label.text(), program, arguments);
}

LaunchdManager::LaunchdManager(std::filesystem::path home, unsigned uid) : home_(std::move(home)), uid_(uid) {}

// Affects later calls only: a service installed at the other level is then looked for in the wrong
// directory and domain.
Result<void> LaunchdManager::set_level(ServiceLevel level) {
  level_ = level;
  return ok();
}

std::string LaunchdManager::domain() const {
  return level_ == ServiceLevel::User ? fmt::format("gui/{}", uid_) : std::string("system");
}

std::filesystem::path LaunchdManager::plist_path(const ServiceLabel& label) const {
  const std::filesystem::path dir =
      level_ == ServiceLevel::User ? home_ / "Library" / "LaunchAgents" : std::filesystem::path("/Library/LaunchDaemons");
  return dir / (label.text() + ".plist");
}

// A launchctl that cannot be run counts as not loaded, so install and start go on to the checked
// bootstrap.
bool LaunchdManager::loaded(const ServiceLabel& label) const {
  auto run = run_tool({"launchctl", "print", target(label)});
  return run && run->exit_code == 0;
}

Result<void> LaunchdManager::install(const InstallRequest& request) {
  const auto path = plist_path(request.label);
  ZORVANE_TRY(write_registration_file(path, request.contents));
  // launchd refuses to bootstrap a label that is already loaded, so the old job has to go first.
  if (loaded(request.label)) ZORVANE_TRY(run_tool_checked({"launchctl", "bootout", target(request.label)}));
  ZORVANE_TRY(run_tool_checked({"launchctl", "bootstrap", domain(), path.string()}));
  return ok();
}

Result<void> LaunchdManager::uninstall(const ServiceLabel& label) {
  const auto path = plist_path(label);
  const bool present = std::filesystem::exists(path);
  const bool is_loaded = loaded(label);
  // Either trace is enough to go on: a file that was never loaded, or a loaded job whose file is
  // gone. In the second case the remove below finds nothing and sets no error.
  if (!present && !is_loaded) return not_installed(label);
  if (is_loaded) ZORVANE_TRY(run_tool_checked({"launchctl", "bootout", target(label)}));
  std::error_code ec;
  std::filesystem::remove(path, ec);
  if (ec) return ZorvaneError::service_control(fmt::format("cannot remove '{}': {}", path.string(), ec.message()));
  return ok();
}

Result<void> LaunchdManager::start(const ServiceLabel& label) {
  // After stop the job is unloaded and only its file is left, so it has to be registered again
  // before kickstart can find it.
  if (!loaded(label)) {
    const auto path = plist_path(label);
    if (!std::filesystem::exists(path)) return not_installed(label);
    ZORVANE_TRY(run_tool_checked({"launchctl", "bootstrap", domain(), path.string()}));
  }
  ZORVANE_TRY(run_tool_checked({"launchctl", "kickstart", target(label)}));
  return ok();
}

Result<void> LaunchdManager::stop(const ServiceLabel& label) {
  ZORVANE_TRY(run_tool_checked({"launchctl", "bootout", target(label)}));
  return ok();
}

Result<ManagerStatus> LaunchdManager::status(const ServiceLabel& label) {
  // The unchecked run is used because a nonzero exit is an answer here; only a failure to run the
  // tool is returned as an error.
  ZORVANE_TRY_ASSIGN(ToolRun run, run_tool({"launchctl", "print", target(label)}));
  if (run.exit_code != 0) {
    if (std::filesystem::exists(plist_path(label))) return ManagerStatus{ManagerStatus::State::Stopped, "not loaded"};
    return ManagerStatus{ManagerStatus::State::NotInstalled, {}};
  }
  // The first "state = X" line describes the service itself.
  std::string_view text = run.out;
  std::string state = "unknown";
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    // The prefix is 8 characters long: "state = running" leaves "running", while "state = not
    // running" gives Stopped with "not running" as its reason. Without such a line the reason
    // stays "unknown".
    if (line.rfind("state = ", 0) == 0) {
      state = std::string(line.substr(8));
      break;
    }
    pos = end + 1;
  }
  if (state == "running") return ManagerStatus{ManagerStatus::State::Running, {}};
  return ManagerStatus{ManagerStatus::State::Stopped, state};
}

}  // namespace zorvane::desktop
