// Open file descriptors of this process, for tests that check nothing leaks.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace zorvane::testing {

// Entries of /proc/self/fd (the count's own descriptor not included).
int open_fd_count();

// Each open descriptor with what it refers to ("socket:[1234]", a path, …).
using FdSnapshot = std::map<int, std::string>;
FdSnapshot open_fds();

// Descriptors open now that were not open, to the same object, in `before`
// ("7 -> socket:[1234]"). A descriptor of `before` that closed in between
// is no leak, and a leak that reuses its number still shows by its target.
std::vector<std::string> fds_opened_since(const FdSnapshot& before);

}  // namespace zorvane::testing
