// The two file services of a static server: the single-page service (unknown
// paths get the top "index.html") and the plain directory service (ranges,
// conditional requests, precompressed siblings, redirects for directories).
#pragma once

#include <memory>
#include <string_view>

#include "zorvane/reconciler/static_files.h"
#include "zorvane/utils/http/message.h"

namespace zorvane::reconciler {

// The target a file service sees: the request path with the mount path
// removed (it begins with "/"), and the path as the client sent it.
struct ServedPath {
  std::string_view path;      // after the mount path, without the query
  std::string_view original;  // the whole request path, without the query
  std::string_view query;
};

class SpaFileService {
 public:
  explicit SpaFileService(std::shared_ptr<StaticTree> tree) : tree_(std::move(tree)) {}
  // Any method; the path is taken as it arrives (not percent-decoded).
  http::Response answer(const http::Request& request, const ServedPath& target) const;

 private:
  std::shared_ptr<StaticTree> tree_;
};

class DirFileService {
 public:
  explicit DirFileService(std::shared_ptr<StaticTree> tree) : tree_(std::move(tree)) {}
  http::Response answer(const http::Request& request, const ServedPath& target) const;

 private:
  http::Response serve_file(const http::Request& request, const StaticFile& file, std::string_view type_name) const;
  std::shared_ptr<StaticTree> tree_;
};

// The one byte range of a "range" header value against a size.
struct ByteRange {
  enum class Kind { Single, Unsatisfiable, Multiple } kind = Kind::Unsatisfiable;
  uint64_t first = 0;
  uint64_t length = 0;
};
ByteRange parse_range(std::string_view header, uint64_t size);

}  // namespace zorvane::reconciler
