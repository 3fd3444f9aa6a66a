#include "zorvane/reconciler/static_server/static_file_services.h"

#include <charconv>
#include <string>
#include <vector>

#include "zorvane/http/compression.h"
#include "zorvane/http/media_types.h"
#include "zorvane/text.h"

namespace zorvane::reconciler {
namespace {

constexpr std::string_view kHtml = "text/html; charset=utf-8";
constexpr std::string_view kIndex = "index.html";

std::string child(std::string_view dir, std::string_view name) {
  while (!dir.empty() && dir.back() == '/') dir.remove_suffix(1);
  return dir.empty() ? std::string(name) : std::string(dir) + "/" + std::string(name);
}

bool has_dot_dot_segment(std::string_view rel) {
  size_t start = 0;
  for (;;) {
    const size_t slash = rel.find('/', start);
    const std::string_view seg = rel.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (seg == "..") return true;
    if (slash == std::string_view::npos) return false;
    start = slash + 1;
  }
}

// A byte range of a looked-up file: its kept bytes or the open file.
std::optional<http::Body> file_range(TreeView& tree, const StaticFile& file, uint64_t first, uint64_t length) {
  if (file.bytes) return http::Body::shared(file.bytes, static_cast<size_t>(first), static_cast<size_t>(length));
  auto opened = tree.open(file);
  if (!opened) return std::nullopt;
  return http::Body::file(std::move(opened), first, length);
}

std::optional<http::Body> file_body(TreeView& tree, const StaticFile& file) {
  if (file.bytes) return http::Body::shared(file.bytes);
  return file_range(tree, file, 0, file.size);
}

// A readable UTF-8 "index.html" as an answer body.
std::optional<http::Body> html_body(TreeView& tree, const std::shared_ptr<const StaticFile>& file) {
  if (!file || file->directory) return std::nullopt;
  if (file->bytes && !file->utf8) return std::nullopt;
  auto bytes = tree.bytes(*file);
  if (!bytes || (!file->bytes && !is_valid_utf8(bytes->bytes()))) return std::nullopt;
  return http::Body::shared(std::move(bytes));
}

http::Response serve_file(const http::Request& request, TreeView& tree, const StaticFile& file, std::string_view rel);

http::Response with_body(unsigned status, std::string_view type, http::Body body) {
  http::Response res;
  res.status = status;
  res.headers.add("content-type", std::string(type));
  res.body = std::move(body);
  return res;
}

bool parse_u64(std::string_view s, uint64_t& out) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

ByteRange parse_range(std::string_view header, uint64_t size) {
  ByteRange out;
  header = trim(header);
  const size_t eq = header.find('=');
  if (eq == std::string_view::npos) return out;
  if (!http::iequals(trim(header.substr(0, eq)), "bytes")) {
    out.kind = ByteRange::Kind::Whole;
    return out;
  }
  std::vector<std::string_view> specs;
  std::string_view rest = header.substr(eq + 1);
  while (true) {
    const size_t comma = rest.find(',');
    const std::string_view spec = trim(rest.substr(0, comma));
    if (!spec.empty()) specs.push_back(spec);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (specs.empty()) return out;
  // Every spec must be well formed before the count matters.
  std::vector<std::pair<uint64_t, uint64_t>> ranges;  // first, last (inclusive)
  bool satisfiable = true;
  for (const std::string_view spec : specs) {
    const size_t dash = spec.find('-');
    if (dash == std::string_view::npos) return out;
    const std::string_view a = trim(spec.substr(0, dash));
    const std::string_view b = trim(spec.substr(dash + 1));
    uint64_t first = 0, last = 0;
    if (a.empty()) {  // suffix: the last b bytes
      if (!parse_u64(b, last)) return out;
      if (last == 0 || size == 0) {
        satisfiable = false;
        continue;
      }
      ranges.emplace_back(size - std::min(last, size), size - 1);
      continue;
    }
    if (!parse_u64(a, first)) return out;
    if (b.empty()) {
      last = size == 0 ? 0 : size - 1;
    } else {
      if (!parse_u64(b, last) || last < first) return out;
      if (size > 0) last = std::min(last, size - 1);
    }
    if (first >= size) {
      satisfiable = false;
      continue;
    }
    ranges.emplace_back(first, last);
  }
  if (specs.size() > 1) {
    out.kind = ByteRange::Kind::Multiple;
    return out;
  }
  if (!satisfiable || ranges.size() != 1) return out;
  out.kind = ByteRange::Kind::Single;
  out.first = ranges[0].first;
  out.length = ranges[0].second - ranges[0].first + 1;
  return out;
}

http::Response SpaFileService::answer(const http::Request&, const ServedPath& target, TreeView& tree) {
  std::string_view rel = target.path;
  while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
  if (!has_dot_dot_segment(rel)) {
    const auto entry = tree.lookup(rel);
    if (entry && !entry->directory) {
      if (auto body = file_body(tree, *entry)) return with_body(200, spa_content_type(target.path), std::move(*body));
    } else if (entry) {
      if (auto body = html_body(tree, tree.lookup(child(rel, kIndex)))) return with_body(200, kHtml, std::move(*body));
    }
  }
  if (auto body = html_body(tree, tree.lookup(kIndex))) return with_body(200, kHtml, std::move(*body));
  return http::Response::with_text(404, "text/plain; charset=utf-8", "Not found");
}

http::Response DirFileService::answer(const http::Request& request, const ServedPath& target, TreeView& tree) {
  if (request.method != "GET" && request.method != "HEAD") {
    http::Response res = http::Response::empty(405);
    res.headers.add("allow", "GET,HEAD");
    return res;
  }
  // Each segment is decoded by itself, and only plain names pass: no "..",
  // no NUL, no "/" (an encoded slash names no file: "/%2F" is not the top
  // directory, "/sub%2Findex.html" not a file in sub); "" and "." segments
  // fall away.
  const std::string_view path = target.path;
  std::string rel;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string seg = http::percent_decode(path.substr(start, slash - start));
    start = slash + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == ".." || seg.find_first_of(std::string_view("/\0", 2)) != std::string::npos) {
      return http::Response::empty(404);
    }
    if (!rel.empty()) rel.push_back('/');
    rel.append(seg);
  }
  if (!is_valid_utf8(rel)) return http::Response::empty(404);
  const auto entry = tree.lookup(rel);
  if (!entry) return http::Response::empty(404);
  if (!entry->directory) return serve_file(request, tree, *entry, rel);
  if (!target.path.ends_with('/')) {
    // Redirect to the directory with its "/", as the client addressed it
    // (mount path included), keeping the query. Leading slashes collapse to
    // one: "//host/dir" would send the client to another host.
    std::string_view original = target.original;
    while (original.size() > 1 && original[1] == '/') original.remove_prefix(1);
    http::Response res = http::Response::empty(307);
    std::string location = std::string(original) + "/";
    if (!target.query.empty()) location.append("?").append(target.query);
    res.headers.add("location", std::move(location));
    return res;
  }
  const std::string index = child(rel, kIndex);
  const auto index_file = tree.lookup(index);
  if (!index_file || index_file->directory) return http::Response::empty(404);
  return serve_file(request, tree, *index_file, index);
}

namespace {

// A list of entity tags matches one of ours only through "*": this server
// sends no entity tags, so no tag a client holds can be one of them.
bool any_tag_matches(std::string_view list) { return trim(list) == "*"; }

enum class Precondition { Proceed, Failed, NotModified };

// The conditional request headers against an existing file, in the order
// RFC 9110 evaluates them: If-Match (else If-Unmodified-Since), then
// If-None-Match (else If-Modified-Since). Only GET and HEAD reach here.
Precondition evaluate_preconditions(const http::Headers& headers, std::time_t mtime) {
  if (const std::string* if_match = headers.find("if-match")) {
    if (!any_tag_matches(*if_match)) return Precondition::Failed;
  } else if (const auto t = http::parse_http_date(headers.get("if-unmodified-since")); t && mtime > *t) {
    return Precondition::Failed;
  }
  if (const std::string* if_none_match = headers.find("if-none-match")) {
    if (any_tag_matches(*if_none_match)) return Precondition::NotModified;
  } else if (const auto t = http::parse_http_date(headers.get("if-modified-since")); t && mtime <= *t) {
    return Precondition::NotModified;
  }
  return Precondition::Proceed;
}

// If-Range: the range applies only while the file is the one the client
// holds the start of: its date equals our Last-Modified exactly. An entity
// tag never matches (none is sent); neither does a date that does not parse.
bool if_range_holds(const http::Headers& headers, std::time_t mtime) {
  const std::string* value = headers.find("if-range");
  if (!value) return true;
  const std::string_view v = trim(*value);
  if (v.starts_with('"') || v.starts_with("W/")) return false;
  const auto t = http::parse_http_date(v);
  return t && *t == mtime;
}

http::Response serve_file(const http::Request& request, TreeView& tree, const StaticFile& file, std::string_view rel) {
  const std::string_view type = http::guess_content_type(rel);
  const StaticFile* chosen = &file;
  std::shared_ptr<const StaticFile> sibling;
  std::string_view encoding;
  for (const http::Encoding e : http::acceptable_encodings(request.headers.get("accept-encoding"))) {
    const std::string name = std::string(rel) + (e == http::Encoding::Brotli ? ".br" : ".gz");
    sibling = tree.lookup(name);
    if (sibling && !sibling->directory) {
      chosen = sibling.get();
      encoding = http::encoding_token(e);
      break;
    }
  }

  http::Response res;
  std::string formatted;
  if (chosen->last_modified.empty()) formatted = http::format_http_date(chosen->mtime);
  const std::string& last_modified = formatted.empty() ? chosen->last_modified : formatted;
  switch (evaluate_preconditions(request.headers, chosen->mtime)) {
    case Precondition::Failed:
      return http::Response::empty(412);
    case Precondition::NotModified:
      res.status = 304;
      res.headers.add("last-modified", last_modified);
      return res;
    case Precondition::Proceed:
      break;
  }
  std::optional<http::Body> body;
  const std::string* range = request.headers.find("range");
  const ByteRange r = range && if_range_holds(request.headers, chosen->mtime) ? parse_range(*range, chosen->size)
                                                                               : ByteRange{ByteRange::Kind::Whole};
  if (r.kind == ByteRange::Kind::Multiple) {
    return http::Response::with_text(416, "text/plain; charset=utf-8", "Cannot serve multipart range requests");
  }
  if (r.kind == ByteRange::Kind::Unsatisfiable) {
    res.status = 416;
    res.headers.add("content-range", "bytes */" + std::to_string(chosen->size));
    return res;
  }
  if (r.kind == ByteRange::Kind::Single) {
    body = file_range(tree, *chosen, r.first, r.length);
    res.status = 206;
    res.headers.add("content-range", "bytes " + std::to_string(r.first) + "-" +
                                         std::to_string(r.first + r.length - 1) + "/" + std::to_string(chosen->size));
  } else {
    body = file_body(tree, *chosen);
  }
  if (!body) return http::Response::empty(404);
  res.headers.add("content-type", std::string(type));
  res.headers.add("last-modified", last_modified);
  res.headers.add("accept-ranges", "bytes");
  if (!encoding.empty()) {
    // The sibling was chosen by the request's accept-encoding (the compression
    // layer passes an encoded answer unchanged, so it adds no vary of its own).
    res.headers.add("content-encoding", std::string(encoding));
    res.headers.add("vary", "accept-encoding");
  }
  res.body = std::move(*body);
  return res;
}

}  // namespace
}  // namespace zorvane::reconciler
