// The Linux NetworkWatch (system.h), for LinuxSystem::watch_network.
#pragma once

#include <memory>

#include "zorvane/platform/system.h"

namespace zorvane::platform {

// A watch made now; none when the route socket cannot be opened or bound.
std::unique_ptr<NetworkWatch> make_network_watch();

}  // namespace zorvane::platform
