// The systemd backend of ServiceManager, and the agent's user unit.
//
// Files: the unit "<label>.service" in config_home/"systemd/user" (user
// level, config_home being $XDG_CONFIG_HOME or home/".config") or
// "/etc/systemd/system" (system level). Commands, `systemctl --user ...` at
// the user level and plain `systemctl ...` at the system level:
//   install    write the unit, `daemon-reload`, `enable --now <unit>`, and
//              when a unit was there before `restart <unit>` (enable --now
//              leaves a running agent on its old command line)
//   uninstall  `disable --now <unit>`, remove the file, `daemon-reload`
//   start      `start <unit>`            stop  `stop <unit>`
//   status     no file: not installed; else `is-active <unit>`: "active" is
//              running, any other word is stopped with that word as reason
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "desktop/core/service_manager.h"

namespace zorvane::desktop {

// The agent's unit: runs `program arguments...` (each quoted for systemd
// when it needs it; "%" and "$" doubled), restarts it whenever it ends, and
// starts it with the user's session. Fails for a text holding a line feed,
// carriage return or NUL, which a unit file cannot carry.
Result<std::string> agent_unit(const ServiceLabel& label, const std::filesystem::path& program,
                               const std::vector<std::string>& arguments);

class SystemdManager final : public ServiceManager {
 public:
  explicit SystemdManager(std::filesystem::path config_home);

  Result<std::string> registration(const ServiceLabel& label, const std::filesystem::path& program,
                                   const std::vector<std::string>& arguments) const override;
  Result<void> set_level(ServiceLevel level) override;
  Result<void> install(const InstallRequest& request) override;
  Result<void> uninstall(const ServiceLabel& label) override;
  Result<void> start(const ServiceLabel& label) override;
  Result<void> stop(const ServiceLabel& label) override;
  Result<ManagerStatus> status(const ServiceLabel& label) override;

  std::filesystem::path unit_path(const ServiceLabel& label) const;

 private:
  std::vector<std::string> command(std::vector<std::string> args) const;
  static std::string unit_name(const ServiceLabel& label) { return label.text() + ".service"; }

  std::filesystem::path config_home_;
  ServiceLevel level_ = ServiceLevel::User;
};

}  // namespace zorvane::desktop
