// Long-running processes that hold a listening loopback socket, for benches
// and tests that need many live services without starting real ones.
#pragma once

#include <sys/types.h>

#include <cstdint>

namespace zorvane::testing {

// A listening socket on 127.0.0.1 with an ephemeral port (written to `port`).
// Exits the program when the socket cannot be set up.
int listening_socket(std::uint16_t& port);

// `sleep 600` in a process group of its own, holding `socket` as its
// descriptor 3. Exits the program when it cannot be spawned.
pid_t spawn_socket_holder(int socket);

}  // namespace zorvane::testing
