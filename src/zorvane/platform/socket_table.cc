/*
 * Both port questions walk the entries once, in table order, and put each entry on the port to the
 * same filter, so their answers agree on what counts.
 */
#include "zorvane/platform/socket_table.h"

#include <algorithm>

namespace zorvane::platform {

bool SocketEntry::listening() const {
  return protocol == Protocol::Tcp ? state == SocketState::Listen : state == SocketState::Close;
}

bool PortFilter::accepts(const SocketEntry& entry) const {
  if (protocol && entry.protocol != *protocol) return false;
  if (family && entry.family != *family) return false;
  return !listening_only || entry.listening();
}

std::optional<uint32_t> SocketTable::port_owner(uint16_t port, const PortFilter& filter) const {
  for (const auto& e : entries_) {
    // The pid test also guards front(), which is undefined on an empty vector.
    if (e.local_port == port && !e.pids.empty() && filter.accepts(e)) return e.pids.front();
  }
  return std::nullopt;
}

std::vector<uint32_t> SocketTable::port_owners(uint16_t port, const PortFilter& filter) const {
  std::vector<uint32_t> out;
  for (const auto& e : entries_) {
    if (e.local_port != port || !filter.accepts(e)) continue;
    for (uint32_t pid : e.pids) {
      // One process may hold several sockets on a port. Searching `out` drops repeats yet keeps
      // first-seen order: {60} then {61, 60} gives 60, 61.
      if (std::find(out.begin(), out.end(), pid) == out.end()) out.push_back(pid);
    }
  }
  return out;
}

}  // namespace zorvane::platform
