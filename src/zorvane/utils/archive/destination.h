// The directory an archive is unpacked into, and the only way the unpackers
// touch the file system: every directory is reached from the destination's
// own descriptor one component at a time, a symbolic link on the way is
// followed only when it resolves inside the destination (whole path
// components compared), and files are made anew, never written through a
// link or into an existing file.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <span>
#include <string>

#include "zorvane/result.h"
#include "zorvane/utils/archive/unique_fd.h"

namespace zorvane::archive {

class Destination {
 public:
  // Opens the existing directory `root`, resolved to its canonical path.
  static Result<Destination> open(const std::filesystem::path& root);

  const std::string& canonical() const { return canonical_; }

  // The directory at the relative path `components` (plain names). Missing
  // directories are created with `mode` (before the file-creation mask) when
  // `create` is set. Fails when the path leads outside the destination.
  Result<UniqueFd> open_directory(std::span<const std::string> components, bool create, mode_t mode) const;

 private:
  Destination(UniqueFd fd, std::string canonical) : fd_(std::move(fd)), canonical_(std::move(canonical)) {}
  bool inside(const std::string& canonical_path) const;
  // Opens canonical_path, known to be inside, without following any link.
  Result<UniqueFd> open_canonical(const std::string& canonical_path) const;

  UniqueFd fd_;
  std::string canonical_;
};

// Removes a non-directory entry `name` of dir_fd if there is one.
Result<void> remove_existing(int dir_fd, const std::string& name);

// Replaces whatever non-directory is at `name` in dir_fd by a new empty
// regular file with `mode` (before the file-creation mask), open for writing.
Result<UniqueFd> create_file(int dir_fd, const std::string& name, mode_t mode);

// Writes all of data to fd.
Result<void> write_all(int fd, std::span<const uint8_t> data);

}  // namespace zorvane::archive
