// File modes in tests of what a program creates: the permission bits of a
// path, and a file-creation mask set for the length of a scope (the 022 of a
// login session by default), so that the outcome does not hang on the mask
// the test happens to run under. A program the test starts inherits it.
#pragma once

#include <sys/types.h>

#include <filesystem>

namespace zorvane::testing {

// What mode_of answers for a path that is not there (any more).
inline constexpr unsigned kNoMode = 07777;

// The permission, set-id and sticky bits of `path` (a last link not
// followed), or kNoMode.
unsigned mode_of(const std::filesystem::path& path);

class ScopedMask {
 public:
  explicit ScopedMask(mode_t mask = 022);
  ~ScopedMask();
  ScopedMask(const ScopedMask&) = delete;
  ScopedMask& operator=(const ScopedMask&) = delete;

 private:
  mode_t old_;
};

}  // namespace zorvane::testing
