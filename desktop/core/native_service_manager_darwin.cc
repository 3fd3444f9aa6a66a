// native_service_manager() on macOS: launchd, the user's agents under the
// home directory (given, else the platform layer's), for the given uid or
// this process's.
#include <unistd.h>

#include "desktop/core/launchd_manager.h"
#include "desktop/core/service_manager.h"
#include "zorvane/platform/user_dirs.h"

namespace zorvane::desktop {

Result<std::unique_ptr<ServiceManager>> native_service_manager(const ServiceManagerOptions& options) {
  std::optional<std::filesystem::path> home = options.home;
  if (!home) home = platform::resolve_home_dir(platform::UserEnvironment::current());
  if (!home) return ZorvaneError::service_control("the home directory is unknown");
  return std::unique_ptr<ServiceManager>(new LaunchdManager(*home, options.uid.value_or(::getuid())));
}

}  // namespace zorvane::desktop
