// The kernel's socket diagnostics (netlink NETLINK_SOCK_DIAG): the sockets
// of one protocol and address family, read in binary form. Unlike the text
// tables of /proc/net, the kernel formats nothing and skips the states asked
// away, so a reading costs little even beside many thousand TIME_WAIT entries.
#pragma once

#include <vector>

#include "zorvane/platform/socket_table.h"

namespace zorvane::platform::sock_diag {

// Appends the sockets of `protocol` and `family` that a process can hold
// (every state but TIME_WAIT and pending connection requests, which have no
// inode; with `listeners_only`, TCP listeners alone, which spares the kernel
// its walk of every connection), in the kernel's order, without pids. 0, or
// the errno that made the reading fail (the caller then reads /proc/net).
int list_sockets(Protocol protocol, Family family, std::vector<SocketEntry>& out, bool listeners_only = false);

}  // namespace zorvane::platform::sock_diag
