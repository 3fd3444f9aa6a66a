// Temporaries that other processes can tell are still in use. A download's
// part file and an unpacking's staging directory sit beside the cache entry
// they will become; a process that ends while it writes one (a SIGKILL, a
// power cut) leaves it behind, and the next start sweeps such leftovers. The
// sweep must not take one that another process sharing the cache is still
// writing, so its creator holds an flock(2) on it for as long as it works in
// it: the kernel drops that lock with the process's last descriptor, however
// the process ends, so an unheld temporary is a leftover.
//
//   platform::UniqueFd held;
//   if (int err = create_held_file(part, held); err != 0) return error(err);
//   ... write through held.get(), rename part into place ...
//
//   remove_unless_held(leftover);  // at start: false while someone holds it
//
// Blocking. Linux and macOS both have flock(2) on files and directories.
#pragma once

#include <filesystem>

#include "zorvane/platform/unique_fd.h"

namespace zorvane {

// Creates the file (O_EXCL, mode 0666 before the umask, a link in the last
// component refused) and takes its lock; `fd` is open for writing. 0, or the
// errno of the failure (ENOENT when a sweep removed the file between its
// creation and the lock: the name is gone, the caller may try a new one).
int create_held_file(const std::filesystem::path& path, platform::UniqueFd& fd);

// The same for a new directory (mode 0777 before the umask); `fd` is the
// directory's, kept only to hold the lock.
int create_held_directory(const std::filesystem::path& path, platform::UniqueFd& fd);

// Removes the file, or the directory with everything below it (links
// removed as links, never followed), when no process holds its lock. False
// when one does, when `path` is a link or gone, or when it cannot be removed.
bool remove_unless_held(const std::filesystem::path& path);

}  // namespace zorvane
