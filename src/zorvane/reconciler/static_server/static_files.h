// The served tree of a static service: path lookups confined to the tree
// (symlinks followed), kept in a bounded cache together with the bytes of
// small files. The tree is immutable once unpacked, so a lookup or a file's
// bytes, once taken, stay valid for the life of the server.
#pragma once

#include <cstdint>
#include <ctime>
#include <deque>
#include <filesystem>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "zorvane/result.h"
#include "zorvane/utils/http/message.h"

namespace zorvane::reconciler {

// One path of the tree that exists and stays inside it.
struct StaticFile {
  std::string resolved;  // absolute path, symlinks resolved
  bool directory = false;
  uint64_t size = 0;
  std::time_t mtime = 0;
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
  // cannot be read, or resolves (through symlinks) outside the tree.
  std::shared_ptr<const StaticFile> lookup(std::string_view relative);

  // The kept lookup of `relative`, if it was looked up before (a kept null
  // means "missing"); false when it was not.
  bool cached(std::string_view relative, std::shared_ptr<const StaticFile>& out) const;

  // The whole bytes of a file: the kept ones, or read now.
  Result<std::shared_ptr<const http::SharedBytes>> read(const StaticFile& file) const;

  const std::string& root() const { return root_; }

 private:
  std::shared_ptr<const StaticFile> resolve(std::string_view relative) const;
  void insert(std::string key, std::shared_ptr<const StaticFile> entry);

  std::string root_;  // resolved, without a trailing "/"
  Limits limits_;
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<const StaticFile>> entries_;
  std::deque<std::string> order_;  // insertion order, for eviction
  size_t total_bytes_ = 0;
};

// One answer's access to the tree. A view without disk access never blocks:
// a path not looked up before, or a file whose bytes are not kept, gives
// nothing and marks the view `missed`; the answer is then made again, on the
// blocking pool, with a view that may read.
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
// "content-type" of the directory service: the standard extension table,
// "application/octet-stream" when the extension is unknown.
std::string_view guess_content_type(std::string_view file_name);

}  // namespace zorvane::reconciler
