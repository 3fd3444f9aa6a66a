/*
 * Reads mode bits with lstat, and swaps the process-wide umask in a constructor, putting the old
 * one back on destruction.
 */
#include "support/file_modes.h"

#include <sys/stat.h>

namespace zorvane::testing {

unsigned mode_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return kNoMode;
  return static_cast<unsigned>(st.st_mode & 07777);
}

ScopedMask::ScopedMask(mode_t mask) : old_(::umask(mask)) {}

ScopedMask::~ScopedMask() { ::umask(old_); }

}  // namespace zorvane::testing
