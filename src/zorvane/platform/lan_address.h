// The host's LAN address: the IPv4 address other machines on the local
// network reach it at, looked up afresh on every call.
#pragma once

#include <optional>
#include <string>

namespace zorvane::platform {

class System;

// The first IPv4 address of the interface that carries the default route;
// failing that, the source address a UDP socket connected to 8.8.8.8:80
// would use (nothing is sent); failing that, none, and callers use
// "127.0.0.1". Never fails and never logs.
std::optional<std::string> get_lan_ip();
std::optional<std::string> get_lan_ip(System& system);

}  // namespace zorvane::platform
