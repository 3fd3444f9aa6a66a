// The kernel's socket diagnostics (netlink NETLINK_SOCK_DIAG): the sockets
// of one protocol and address family, read in binary form. Unlike the text
// tables of /proc/net, the kernel formats nothing and skips the states asked
// away, so a reading costs little even beside many thousand TIME_WAIT entries.
#pragma once

#include <cstdint>
#include <vector>

#include "zorvane/platform/socket_table.h"

namespace zorvane::platform::sock_diag {

// Appends the sockets of `protocol` and `family` that a process can hold
// (every state but TIME_WAIT and pending connection requests, which have no
// inode; with `listeners_only`, TCP listeners alone, which spares the kernel
// its walk of every connection), in the kernel's order, without pids. 0, or
// the errno that made the reading fail (the caller then reads /proc/net).
int list_sockets(Protocol protocol, Family family, std::vector<SocketEntry>& out, bool listeners_only = false);

// The ports, ascending and each once, of the TCP listeners that a connect to
// 127.0.0.1 would reach now and that have room in their accept queue for it:
// bound to 127.0.0.1 or to any IPv4 address, or to any IPv6 address without
// IPV6_V6ONLY, on no device or the loopback. The kernel completes such a
// connect within the call, so a port listed here is one a TCP health check
// would find open; one not listed may still be (a full queue, say), and
// only a connect tells. Two readings (IPv4, IPv6), whatever the number of
// ports asked about. 0, or the errno that made the reading fail (`out` then
// empty).
int loopback_listener_ports(std::vector<std::uint16_t>& out);

}  // namespace zorvane::platform::sock_diag
