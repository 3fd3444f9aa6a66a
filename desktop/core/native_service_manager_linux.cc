// native_service_manager() off macOS: systemd, its user units under the
// user's configuration directory as the platform layer finds it
// ($XDG_CONFIG_HOME, else home/".config").
#include "desktop/core/service_manager.h"
#include "desktop/core/systemd_manager.h"
#include "zorvane/platform/user_dirs.h"

namespace zorvane::desktop {

Result<std::unique_ptr<ServiceManager>> native_service_manager(const ServiceManagerOptions& options) {
  platform::UserEnvironment env = platform::UserEnvironment::current();
  if (options.home) env.home = options.home->string();
  if (!platform::resolve_home_dir(env)) return ZorvaneError::service_control("the home directory is unknown");
  std::optional<std::filesystem::path> config = options.config_home;
  if (!config) config = platform::resolve_config_home(env);
  return std::unique_ptr<ServiceManager>(new SystemdManager(*config));
}

}  // namespace zorvane::desktop
