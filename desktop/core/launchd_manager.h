// The launchd backend of ServiceManager, and the agent's property list.
//
// Files: the property list "<label>.plist" in home/"Library/LaunchAgents"
// (user level) or "/Library/LaunchDaemons" (system level). Commands, on the
// domain gui/<uid> (user) or system:
//   install    write the file; `launchctl bootout <domain>/<label>` when it is
//              loaded (so the new contents count), `launchctl bootstrap <domain> <file>`
//   uninstall  `launchctl bootout <domain>/<label>` when loaded, remove the file
//   start      `launchctl bootstrap <domain> <file>` when not loaded, then
//              `launchctl kickstart <domain>/<label>`
//   stop       `launchctl bootout <domain>/<label>` (the file stays: launchd
//              would restart a KeepAlive agent that was only killed)
//   status     `launchctl print <domain>/<label>`: its "state = X" line, running
//              or stopped with X as reason; not printable: stopped "not loaded"
//              when the file exists, else not installed
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/core/service_manager.h"

namespace zorvane::desktop {

// The agent's program arguments.
inline const std::vector<std::string>& default_agent_arguments() {
  static const std::vector<std::string> args{"run", "--api-enabled", "--api-port", "7333"};
  return args;
}

// The agent's property list: lines joined by line feeds, no line feed at the
// end; the label (lines 6 and 21), the program path (line 9) and each
// argument (lines 10 on) with "&", "<" and ">" escaped. The label
// "com.qdz.zorvane", an ordinary path and the default arguments give the
// 24-line, 668-byte template with the path in place.
std::string agent_property_list(const std::string& label, const std::filesystem::path& program,
                                const std::vector<std::string>& arguments = default_agent_arguments());

class LaunchdManager final : public ServiceManager {
 public:
  LaunchdManager(std::filesystem::path home, unsigned uid);

  Result<std::string> registration(const ServiceLabel& label, const std::filesystem::path& program,
                                   const std::vector<std::string>& arguments) const override;
  Result<void> set_level(ServiceLevel level) override;
  Result<void> install(const InstallRequest& request) override;
  Result<void> uninstall(const ServiceLabel& label) override;
  Result<void> start(const ServiceLabel& label) override;
  Result<void> stop(const ServiceLabel& label) override;
  Result<ManagerStatus> status(const ServiceLabel& label) override;

  std::filesystem::path plist_path(const ServiceLabel& label) const;

 private:
  std::string domain() const;
  std::string target(const ServiceLabel& label) const { return domain() + "/" + label.text(); }
  bool loaded(const ServiceLabel& label) const;

  std::filesystem::path home_;
  unsigned uid_;
  ServiceLevel level_ = ServiceLevel::User;
};

}  // namespace zorvane::desktop
