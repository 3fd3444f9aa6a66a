// The web interface compiled into the shell: every file of the web build as
// one table entry {path, MIME type, Brotli body, size}, generated at build
// time by zorvane_web_embed from web/dist, and the serving rules the shell's
// asset protocol applies to a request path.
//
// The rules, in order: a path naming an entry gets that entry ("/" names
// "/index.html"); a path below "/assets/" that names none is 404, so a
// missing script never turns into the index page; any other path without an
// extension in its last segment gets "/index.html", so a reload of a route
// path ("/settings") shows the interface again; the rest is 404.
//
// Bodies stay Brotli-compressed (RFC 7932): the shell hands them to the web
// view with "content-encoding: br" or decompresses them itself. The table is
// immutable and safe to read from any thread.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace zorvane::web_assets {

struct WebAsset {
  std::string_view path;       // "/index.html", "/assets/index-1a2b3c.js"
  std::string_view mime_type;  // "text/html", "text/javascript", "image/png"
  std::string_view brotli;     // the file's bytes as one Brotli stream
  size_t size = 0;             // the file's size before compression
};

// The embedded table, sorted by path.
std::span<const WebAsset> embedded_web_assets();

// The entry of exactly this path in a table sorted by path, or nullptr.
const WebAsset* find_web_asset(std::span<const WebAsset> table, std::string_view path);

struct WebAssetAnswer {
  int status = 404;                 // 200 or 404
  const WebAsset* asset = nullptr;  // set for 200
};

// The answer to a request path (a query or fragment is ignored) by the rules
// above, from the given table or the embedded one.
WebAssetAnswer serve_web_asset(std::span<const WebAsset> table, std::string_view request_path);
inline WebAssetAnswer serve_web_asset(std::string_view request_path) {
  return serve_web_asset(embedded_web_assets(), request_path);
}

}  // namespace zorvane::web_assets
