// The process table as tests check it afterwards: what is left of a process
// group.
#pragma once

#include <sys/types.h>

#include <vector>

namespace zorvane::testing {

// Pids of every process (zombies included) whose process group is `pgid`,
// read from /proc.
std::vector<pid_t> processes_in_group(pid_t pgid);

// Pids of the members of group `pgid` that still run (no zombies).
std::vector<pid_t> running_in_group(pid_t pgid);

// For a test's closing check, `EXPECT_THAT(kill_leftovers(pid), IsEmpty())`:
// returns the members of the group that still run (zombies do not, nor do
// members with a SIGKILL already pending, which it waits for), SIGKILLs them,
// and reaps every member that is a child of this process.
std::vector<pid_t> kill_leftovers(pid_t pgid);

// No process has this pid any more (signal 0 finds none; a zombie still counts).
bool process_gone(pid_t pid);

}  // namespace zorvane::testing
