/*
 * Picks one IPv4 address from a System, asking for the route's source address only when the
 * default interface supplies none.
 */
#include "zorvane/platform/lan_address.h"

#include "zorvane/platform/system.h"

namespace zorvane::platform {

std::optional<std::string> get_lan_ip() { return get_lan_ip(default_system()); }

std::optional<std::string> get_lan_ip(System& system) {
  // An interface can be present with no IPv4 address; front() needs a non-empty list.
  if (auto interface = system.default_interface(); interface && !interface->ipv4.empty()) {
    return interface->ipv4.front();
  }
  return system.udp_source_address("8.8.8.8", 80);
}

}  // namespace zorvane::platform
