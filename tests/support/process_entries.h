// Process-table and socket-table rows for tests that set up a fake system.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "zorvane/platform/process_table.h"
#include "zorvane/platform/socket_table.h"
#include "zorvane/utils/timestamp.h"

namespace zorvane::testing {

// A process with its parent, group and state letter, started at `started`
// when given (else its start time cannot be told).
platform::ProcessEntry process_entry(uint32_t pid, uint32_t ppid, uint32_t pgid,
                                     std::optional<Timestamp> started = std::nullopt, char state = 'S');

// A sleeping child of init that leads a process group of its own (pgid ==
// pid), started at `started` when given.
platform::ProcessEntry group_leader(uint32_t pid, std::optional<Timestamp> started = std::nullopt);

// A TCP listener on 0.0.0.0:port held by `holders`. Every socket made here
// has an inode of its own, as sockets of a real table have.
platform::SocketEntry listening_socket(uint16_t port, std::vector<uint32_t> holders);

}  // namespace zorvane::testing
