// One reading of the system's socket table (TCP and UDP, IPv4 and IPv6, every
// state, every process) with the processes that hold each socket, and the
// port questions asked of it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zorvane::platform {

enum class Protocol { Tcp, Udp };
enum class Family { V4, V6 };

// Connection states as the kernel numbers them. A UDP socket is Established
// when connected and Close when not.
enum class SocketState : uint8_t {
  Unknown = 0,
  Established = 1,
  SynSent = 2,
  SynRecv = 3,
  FinWait1 = 4,
  FinWait2 = 5,
  TimeWait = 6,
  Close = 7,
  CloseWait = 8,
  LastAck = 9,
  Listen = 10,
  Closing = 11,
  NewSynRecv = 12,
};

struct SocketEntry {
  Protocol protocol = Protocol::Tcp;
  Family family = Family::V4;
  std::string local_address;  // textual form: "127.0.0.1", "::1", "::ffff:10.0.0.5"
  uint16_t local_port = 0;
  std::string remote_address;
  uint16_t remote_port = 0;
  SocketState state = SocketState::Unknown;
  uint32_t uid = 0;
  uint64_t inode = 0;  // 0 for sockets no process holds (TIME_WAIT, for instance)
  // Processes holding the socket, ascending; empty when none can be seen.
  std::vector<uint32_t> pids;

  // A TCP listener, or an unconnected UDP socket (one that receives from anyone).
  bool listening() const;
};

// Which entries a port question looks at; the default looks at every entry.
// PortFilter().only(Protocol::Udp).listening() looks at UDP sockets that listen.
struct PortFilter {
  std::optional<Protocol> protocol;
  std::optional<Family> family;
  bool listening_only = false;

  PortFilter only(Protocol p) const {
    PortFilter f = *this;
    f.protocol = p;
    return f;
  }
  PortFilter only(Family fam) const {
    PortFilter f = *this;
    f.family = fam;
    return f;
  }
  PortFilter listening() const {
    PortFilter f = *this;
    f.listening_only = true;
    return f;
  }
  bool accepts(const SocketEntry& entry) const;
};

class SocketTable {
 public:
  SocketTable() = default;
  // Entries in the order the system listed them.
  explicit SocketTable(std::vector<SocketEntry> entries) : entries_(std::move(entries)) {}

  const std::vector<SocketEntry>& entries() const { return entries_; }
  size_t size() const { return entries_.size(); }

  // The owner of a local port: walking the entries in table order, the first
  // accepted entry on `port` that some process holds decides, and its first
  // pid is the answer. Entries without a pid are passed over; the remote
  // side of a connection is never compared.
  std::optional<uint32_t> port_owner(uint16_t port, const PortFilter& filter = {}) const;
  // Every distinct pid holding an accepted entry on `port`, in table order.
  std::vector<uint32_t> port_owners(uint16_t port, const PortFilter& filter = {}) const;

 private:
  std::vector<SocketEntry> entries_;
};

}  // namespace zorvane::platform
