// Open file descriptors of this process, for tests that check nothing leaks.
#pragma once

namespace zorvane::testing {

// Entries of /proc/self/fd (the count's own descriptor not included).
int open_fd_count();

}  // namespace zorvane::testing
