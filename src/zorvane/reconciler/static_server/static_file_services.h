// The two file services of a static server: the single-page service (unknown
// paths get the top "index.html") and the plain directory service (ranges,
// conditional requests, precompressed siblings, redirects for directories).
#pragma once

#include <memory>
#include <string_view>

#include "zorvane/http/message.h"
#include "zorvane/reconciler/static_server/static_files.h"

namespace zorvane::reconciler {

// The target a file service sees: the request path with the mount path
// removed (it begins with "/"), and the path as the client sent it.
struct ServedPath {
  std::string_view path;      // after the mount path, without the query
  std::string_view original;  // the whole request path, without the query
  std::string_view query;
};

// Both answer through a TreeView; when it reports `missed`, the answer is
// incomplete and must be made again with a view that may read the disk.
class SpaFileService {
 public:
  // Any method; the path is taken as it arrives (not percent-decoded).
  static http::Response answer(const http::Request& request, const ServedPath& target, TreeView& tree);
};

class DirFileService {
 public:
  static http::Response answer(const http::Request& request, const ServedPath& target, TreeView& tree);
};

// The one byte range of a "range" header value against a size. `Whole`: a
// range of another unit than "bytes", which this server does not know and
// ignores (RFC 9110 section 14.2); the whole body is sent.
struct ByteRange {
  enum class Kind { Single, Unsatisfiable, Multiple, Whole } kind = Kind::Unsatisfiable;
  uint64_t first = 0;
  uint64_t length = 0;
};
ByteRange parse_range(std::string_view header, uint64_t size);

}  // namespace zorvane::reconciler
