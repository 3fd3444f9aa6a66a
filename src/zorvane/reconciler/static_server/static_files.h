// The served tree of a static service: path lookups confined to the tree
// (symlinks followed), kept in a bounded cache together with the bytes of
// small files. The tree may change under a running server (a file rewritten,
// removed or added), so a kept lookup, a missing one included, is used only
// while a stat of its path still shows what the lookup saw: the same device,
// inode, size, modification and change time. Otherwise the path is looked up
// and read again, and the kept bytes (with their compressed forms) go with
// the old entry.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "zorvane/http/message.h"
#include "zorvane/result.h"

namespace zorvane::reconciler {

// What a stat tells of a file, enough to see that the file behind a path is
// no longer the one that was read: replaced (another inode), rewritten (size,
// modification time) or touched in any other way (change time).
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  timespec changed{};

  static FileIdentity of(const struct stat& st);
  friend bool operator==(const FileIdentity& a, const FileIdentity& b);
};

// One path of the tree that exists and stays inside it.
struct StaticFile {
  std::string resolved;  // absolute path, symlinks resolved
  bool directory = false;
  uint64_t size = 0;
  std::time_t mtime = 0;
  std::string last_modified;  // mtime as an HTTP date, formatted once
  FileIdentity identity;  // taken before the bytes were read
  // The file's bytes when small enough to keep; null for directories and big files.
  std::shared_ptr<const http::SharedBytes> bytes;
  bool utf8 = false;  // the kept bytes are valid UTF-8
};

class StaticTree {
 public:
  struct Limits {
    size_t max_file_bytes = 4 * 1024 * 1024;    // larger files are read from disk per answer
    size_t max_total_bytes = 64 * 1024 * 1024;  // kept file bytes (their compressed forms come on top)
    size_t max_entries = 16384;                 // looked-up paths, missing ones included
  };

  // `root` must exist; it is resolved once here.
  explicit StaticTree(const std::filesystem::path& root, Limits limits);
  explicit StaticTree(const std::filesystem::path& root) : StaticTree(root, Limits{}) {}

  // `relative` has no leading "/" and no ".." segment ("" is the root itself).
  // Null when the path is missing, is neither a regular file nor a directory,
  // cannot be read, or resolves (through symlinks) outside the tree. Reads
  // the disk when there is no fresh kept lookup.
  std::shared_ptr<const StaticFile> lookup(std::string_view relative);

  // The kept lookup of `relative` (a kept null means "missing") when there is
  // one and a stat of the path shows it is still fresh; false otherwise. Costs
  // one stat and never reads a file.
  bool cached(std::string_view relative, std::shared_ptr<const StaticFile>& out) const;

  // The whole bytes of a file: the kept ones, or read now. Fails when the
  // file on disk is no longer the one looked up.
  Result<std::shared_ptr<const http::SharedBytes>> read(const StaticFile& file) const;

  // The file opened for reading; fails when the file on disk is no longer the
  // one looked up (its size and dates would not hold for what is sent).
  static Result<std::shared_ptr<const http::OpenFile>> open(const StaticFile& file);

  const std::string& root() const { return root_; }

 private:
  // A lookup as kept: the file (null when missing) and what a stat of the
  // path showed at the time (nothing when the stat failed).
  struct Found {
    std::shared_ptr<const StaticFile> file;
    std::optional<FileIdentity> seen;
  };
  struct Slot {
    Found found;
    std::list<std::string>::iterator order;
  };

  // Hashes texts and views alike, so that a lookup builds no key.
  struct KeyHash {
    using is_transparent = void;
    size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
  };
  using Entries = std::unordered_map<std::string, Slot, KeyHash, std::equal_to<>>;

  std::string joined(std::string_view relative) const;
  Found resolve(std::string_view relative) const;
  void insert(std::string key, Found found);
  void erase_locked(Entries::iterator it);

  // Files kept open beside their kept bytes, so that answers can send them
  // with sendfile(2); at most kMaxOpenFiles at a time per tree.
  static constexpr int kMaxOpenFiles = 256;
  std::shared_ptr<const http::OpenFile> keep_open(int fd) const;

  std::string root_;  // resolved, without a trailing "/"
  std::shared_ptr<std::atomic<int>> open_files_ = std::make_shared<std::atomic<int>>(0);
  Limits limits_;
  mutable std::shared_mutex mu_;
  Entries entries_;
  std::list<std::string> order_;  // insertion order, for eviction
  size_t total_bytes_ = 0;
};

// One answer's access to the tree. A view without disk access never reads a
// file (it may stat one): a path without a fresh kept lookup, or a file whose
// bytes are not kept, gives nothing and marks the view `missed`; the answer is
// then made again, on the blocking pool, with a view that may read.
class TreeView {
 public:
  TreeView(StaticTree& tree, bool disk) : tree_(tree), disk_(disk) {}
  std::shared_ptr<const StaticFile> lookup(std::string_view relative);
  // The whole bytes of a file (kept, or read now); null when unreadable or missed.
  std::shared_ptr<const http::SharedBytes> bytes(const StaticFile& file);
  // The file opened for reading; null when it cannot be opened or missed.
  std::shared_ptr<const http::OpenFile> open(const StaticFile& file);
  bool missed() const { return missed_; }

 private:
  StaticTree& tree_;
  bool disk_;
  bool missed_ = false;
};

// "content-type" of the single-page service: by the ending of the request path.
std::string_view spa_content_type(std::string_view request_path);

}  // namespace zorvane::reconciler
