// The directory an archive is unpacked into, and the only way the unpackers
// touch the file system: every directory is reached from the destination's
// own descriptor one component at a time, a symbolic link on the way is
// followed only when it resolves inside the destination (whole path
// components compared), and files are made anew, never written through a
// link or into an existing file.
#pragma once

#include <errno.h>
#include <sys/types.h>

#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "zorvane/platform/unique_fd.h"
#include "zorvane/result.h"

namespace zorvane::archive {

class Destination {
 public:
  // Opens the existing directory `root`, resolved to its canonical path.
  static Result<Destination> open(const std::filesystem::path& root);

  const std::string& canonical() const { return canonical_; }

  // The directory at the relative path `components` (plain names). Missing
  // directories are created with `mode` (before the file-creation mask) when
  // `create` is set. Fails when the path leads outside the destination.
  Result<platform::UniqueFd> open_directory(std::span<const std::string> components, bool create, mode_t mode) const;

 private:
  friend class DirectoryCache;
  Destination(platform::UniqueFd fd, std::string canonical) : fd_(std::move(fd)), canonical_(std::move(canonical)) {}
  // One step of a walk: from the directory cur, whose canonical path is
  // cur_path, into components[i] (the earlier components only name it in
  // messages). cur_path becomes the canonical path of the directory returned.
  Result<platform::UniqueFd> descend(int cur, std::string& cur_path, std::span<const std::string> components, size_t i,
                           bool create, mode_t mode) const;
  bool inside(const std::string& canonical_path) const;
  // Opens canonical_path, known to be inside, without following any link.
  Result<platform::UniqueFd> open_canonical(const std::string& canonical_path) const;

  platform::UniqueFd fd_;
  std::string canonical_;
};

// The directories along the relative path asked for last, kept open. An
// archive lists the entries of one folder together, so the next entry's
// parent is usually at hand and only the components that differ from the
// last path are walked, by Destination's own rules (each level is the
// directory open_directory would reach for that prefix). Only the path asked
// for stays cached, and the unpackers make non-directories only inside it,
// never at the name of one of its levels: their own writes cannot turn a
// cached level stale (a link on the way that is replaced is below the path
// asked for next, so it is walked again). Past kMaxLevels components the
// rest of a path is walked anew each time, so a very deep path does not hold
// a descriptor per component.
class DirectoryCache {
 public:
  explicit DirectoryCache(const Destination& dest) : dest_(dest) {}
  DirectoryCache(const DirectoryCache&) = delete;
  DirectoryCache& operator=(const DirectoryCache&) = delete;

  // As Destination::open_directory; the descriptor stays owned by the cache
  // and is valid until the next call.
  Result<int> open(std::span<const std::string> components, bool create, mode_t mode);

 private:
  struct Level {
    std::string name;
    platform::UniqueFd fd;
    std::string canonical;
  };
  static constexpr size_t kMaxLevels = 32;
  const Destination& dest_;
  std::vector<Level> levels_;
  platform::UniqueFd deep_;  // the directory returned last when it lies below kMaxLevels
};

// Removes a non-directory entry `name` of dir_fd if there is one.
Result<void> remove_existing(int dir_fd, const std::string& name);

// Makes the entry `name` of dir_fd with make(), a call that returns -1 with
// errno EEXIST when the name is taken. Only then is the non-directory in the
// way removed and make() run once more. Gives make()'s result when it
// succeeded, else minus its errno; a failed removal is an error of its own.
template <class Make>
Result<int> make_entry(int dir_fd, const std::string& name, Make&& make) {
  int r = make();
  if (r < 0 && errno == EEXIST) {
    ZORVANE_TRY(remove_existing(dir_fd, name));
    r = make();
  }
  return r < 0 ? -errno : r;
}

// Replaces whatever non-directory is at `name` in dir_fd by a new empty
// regular file with `mode` (before the file-creation mask), open for writing.
Result<platform::UniqueFd> create_file(int dir_fd, const std::string& name, mode_t mode);

// Writes all of data to fd.
Result<void> write_all(int fd, std::span<const uint8_t> data);

}  // namespace zorvane::archive
