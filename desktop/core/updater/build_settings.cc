// The updater's build settings, compiled in from cmake.
#include "desktop/core/updater/updater.h"

#ifndef ZORVANE_UPDATE_HOST
#define ZORVANE_UPDATE_HOST ""
#endif
#ifndef ZORVANE_UPDATE_PUBKEY
#define ZORVANE_UPDATE_PUBKEY ""
#endif

namespace zorvane::desktop {

UpdaterSettings UpdaterSettings::from_build(std::string current_version) {
  UpdaterSettings settings;
  // Releases are fetched over HTTPS only; any other host leaves the build
  // without an updater.
  const std::string host = ZORVANE_UPDATE_HOST;
  if (host.rfind("https://", 0) == 0) settings.host = host;
  settings.public_key = ZORVANE_UPDATE_PUBKEY;
  settings.current_version = std::move(current_version);
  return settings;
}

}  // namespace zorvane::desktop
