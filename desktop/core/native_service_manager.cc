/*
 * Picks the service manager at compile time, launchd on Apple systems and systemd elsewhere, and
 * settles the directories it works in. The home directory must be known even when the caller names
 * a configuration directory.
 */
#include <unistd.h>

#include <cstdlib>

#include "desktop/core/launchd_manager.h"
#include "desktop/core/systemd_manager.h"
#include "zorvane/platform/user_dirs.h"

namespace zorvane::desktop {

Result<std::unique_ptr<ServiceManager>> native_service_manager(const ServiceManagerOptions& options) {
  std::optional<std::filesystem::path> home = options.home;
  if (!home) home = platform::resolve_home_dir(platform::UserEnvironment::current());
  if (!home) return ZorvaneError::service_control("the home directory is unknown");
#if defined(__APPLE__)
  return std::unique_ptr<ServiceManager>(new LaunchdManager(*home, options.uid.value_or(::getuid())));
#else
  std::filesystem::path config = *home / ".config";
  if (options.config_home) {
    config = *options.config_home;
  } else if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && xdg[0] == '/') {
    config = xdg;
  }
  return std::unique_ptr<ServiceManager>(new SystemdManager(config));
#endif
}

}  // namespace zorvane::desktop
