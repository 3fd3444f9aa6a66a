// The process table as tests check it afterwards: which processes of a
// process group are still there.
#pragma once

#include <sys/types.h>

#include <vector>

namespace zorvane::testing {

// Pids of every process (zombies included) whose process group is `pgid`,
// read from /proc.
std::vector<pid_t> processes_in_group(pid_t pgid);

// SIGKILLs whatever is left of the group and reports what was left, for a
// test's closing check: `EXPECT_THAT(kill_leftovers(pid), IsEmpty())`.
std::vector<pid_t> kill_leftovers(pid_t pgid);

}  // namespace zorvane::testing
