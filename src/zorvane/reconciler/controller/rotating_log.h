// The size-rotating writer behind a binary service's "stdout.log" and
// "stderr.log". One writer per file, owned by that file's output copier.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "zorvane/result.h"

namespace zorvane::reconciler {

// Output-log limits of the controller: bytes per file and rotated files kept.
struct LogLimits {
  uint64_t max_bytes = 10485760;
  uint64_t max_files = 5;
};

// Appends to `path`; when a write would take the file past `max_bytes`, the
// part that fits ends the file, the file becomes "path.1" (every older
// "path.N" moves up by one, numbers beyond `max_files` are deleted) and the
// rest goes to a fresh file. Unbuffered: every write is a system call.
class RotatingLog {
 public:
  // Never fails: a file that cannot be opened makes later writes vanish (the
  // byte count and the rotation carry on as if they had been written).
  RotatingLog(std::filesystem::path path, LogLimits limits);
  ~RotatingLog();
  RotatingLog(RotatingLog&& other) noexcept;
  RotatingLog& operator=(RotatingLog&& other) noexcept;
  RotatingLog(const RotatingLog&) = delete;
  RotatingLog& operator=(const RotatingLog&) = delete;

  // Writes every byte, splitting across a rotation where the limit falls.
  // Fails with an Io error when the open file refuses a write.
  Result<void> write(std::string_view bytes);

  const std::filesystem::path& path() const { return path_; }
  // Bytes counted against the current file.
  uint64_t size() const { return count_; }

 private:
  void open_current();
  void rotate();
  Result<void> write_current(std::string_view bytes);

  std::filesystem::path path_;
  LogLimits limits_;
  int fd_ = -1;
  uint64_t count_ = 0;
};

}  // namespace zorvane::reconciler
