// Running a program as a child and collecting what it prints, as
// System::run_command does on every POSIX host.
#pragma once

#include <string>
#include <vector>

#include "zorvane/platform/system.h"

namespace zorvane::platform {

// posix_spawnp without a shell (see System::run_command for the child's set-up).
// Both output pipes are drained together, so a child that fills one while we
// wait on the other cannot hang; the child is reaped by its own pid only.
Result<CommandOutput> run_command_posix(const std::vector<std::string>& argv);

}  // namespace zorvane::platform
