/*
 * Builds table rows from plain values, filling in the fields that the tests using them seldom
 * vary.
 */
#include "support/process_entries.h"

#include <atomic>

namespace zorvane::testing {

platform::ProcessEntry process_entry(uint32_t pid, uint32_t ppid, uint32_t pgid, std::optional<Timestamp> started,
                                     char state) {
  platform::ProcessEntry e;
  e.pid = pid;
  e.ppid = ppid;
  e.pgid = pgid;
  e.state = state;
  e.start_time = started;
  return e;
}

platform::ProcessEntry group_leader(uint32_t pid, std::optional<Timestamp> started) {
  // Parent 1 is init, and passing pid again as the group makes the process its own leader.
  return process_entry(pid, 1, pid, started);
}

platform::SocketEntry listening_socket(uint16_t port, std::vector<uint32_t> holders) {
  // Shared by all calls and atomic, so rows built on different threads still differ: the first
  // gets 1000, the next 1001.
  static std::atomic<uint64_t> next_inode{1000};
  platform::SocketEntry s;
  s.local_address = "0.0.0.0";
  s.local_port = port;
  s.state = platform::SocketState::Listen;
  s.inode = next_inode++;
  s.pids = std::move(holders);
  return s;
}

}  // namespace zorvane::testing
