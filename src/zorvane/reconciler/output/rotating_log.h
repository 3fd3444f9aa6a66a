// The size-rotating writer behind a binary service's "stdout.log" and
// "stderr.log". One writer per file, owned by that file's output copier.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>
#include <system_error>

#include "zorvane/platform/unique_fd.h"
#include "zorvane/result.h"

namespace zorvane::reconciler {

// Output-log limits of the controller: bytes per file and rotated files kept.
struct LogLimits {
  uint64_t max_bytes = 10485760;
  uint64_t max_files = 5;
};

// The two system calls through which the log reaches its file; empty members
// are the real open(2) (append, create, close-on-exec, 0600) and write(2). A
// test puts failing ones in their place to play a full disk.
struct LogFileCalls {
  std::function<int(const std::filesystem::path& path)> open;
  std::function<ssize_t(int fd, const char* data, size_t size)> write;
};

// Appends to `path`; when a write would take the file past `max_bytes`, the
// part that fits ends the file, the file becomes "path.1" (every older
// "path.N" moves up by one, numbers beyond `max_files` are deleted) and the
// rest goes to a fresh file. Unbuffered: every write is a system call.
//
// A full disk never silences the log for good: a file that could not be
// opened (at the start, or the fresh file of a rotation) is opened again at
// the next write, and bytes that could not be written are counted as
// dropped, never kept or retried.
//
// Move-only: the open file goes with the writer, and closes with it.
class RotatingLog {
 public:
  // Never fails: a file that cannot be opened makes writes vanish until it
  // can be (the byte count and the rotation carry on as if they had been
  // written).
  RotatingLog(std::filesystem::path path, LogLimits limits, LogFileCalls calls = {});

  // Writes every byte, splitting across a rotation where the limit falls.
  // Fails with an Io error when the open file refuses a write; what was not
  // written by then (the rest of this write) is dropped.
  Result<void> write(std::string_view bytes);

  // True when writing `n` bytes is one plain append to the open file: no
  // file to open again and no rotation to run. Such a write copies bytes
  // into the page cache and returns; the rest touch the directory.
  bool appends_in_place(size_t n) const { return fd_.valid() && count_ + n <= limits_.max_bytes; }

  const std::filesystem::path& path() const { return path_; }
  // Bytes counted against the current file.
  uint64_t size() const { return count_; }
  // Bytes handed to write that reached no file, since the log was opened:
  // those of failed writes and those written while no file was open.
  uint64_t dropped() const { return dropped_; }
  // Why the current file is not open (none while it is).
  std::error_code open_error() const { return open_error_; }

 private:
  void open_current();
  void rotate();
  Result<void> write_current(std::string_view bytes);

  std::filesystem::path path_;
  LogLimits limits_;
  LogFileCalls calls_;
  platform::UniqueFd fd_;
  uint64_t count_ = 0;
  uint64_t dropped_ = 0;
  std::error_code open_error_;
};

}  // namespace zorvane::reconciler
