#include "support/process_entries.h"

namespace zorvane::testing {

platform::ProcessEntry group_leader(uint32_t pid, std::optional<Timestamp> started) {
  platform::ProcessEntry e;
  e.pid = pid;
  e.ppid = 1;
  e.pgid = pid;
  e.state = 'S';
  e.start_time = started;
  return e;
}

}  // namespace zorvane::testing
