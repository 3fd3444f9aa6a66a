// Reading a file under /proc of a process that may end at any moment.
#pragma once

#include <string>

namespace zorvane::testing {

// The whole file, or "" when it cannot be read. A process that ends between
// its listing and the read makes read(2) fail with ESRCH; std::ifstream
// with istreambuf_iterator throws then, which a scan of /proc must not.
std::string read_proc_file(const std::string& path);

}  // namespace zorvane::testing
