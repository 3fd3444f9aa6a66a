// Many loopback clients at once, run in a child process so that their
// descriptors do not count against this process's limit.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace zorvane::testing {

// Opens `count` connections to 127.0.0.1:port, all before any request is
// sent, then sends `request` on each and waits for the answers. Returns how
// many answers began with `expected_prefix`, or -1 when the child failed.
int run_concurrent_clients(uint16_t port, int count, const std::string& request, const std::string& expected_prefix,
                           std::chrono::milliseconds timeout);

}  // namespace zorvane::testing
