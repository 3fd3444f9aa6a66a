// Restarting the application by re-executing its own executable: what the
// window adapter's UiHost::restart does after an installed update or agent
// installation. The new image is the file the running process was started
// from, read again now (so a replaced executable is the one that runs), with
// `argv` as its arguments, this process's environment and the open-file
// limit it inherited (platform/open_file_limit.h). Standard streams stay;
// every other descriptor is close-on-exec in this code base.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "zorvane/result.h"

namespace zorvane::desktop {

// The path of the running executable (on Linux the target of
// /proc/self/exe): its directory is the shell's resource directory, where
// the agent executable sits beside it, and the updater replaces files there.
Result<std::filesystem::path> own_executable();

// Does not return on success; the error says why the exec failed.
Result<void> reexec_self(const std::vector<std::string>& argv);

}  // namespace zorvane::desktop
