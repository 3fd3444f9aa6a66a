/*
 * Maps a file name to a media type by cutting out its extension and scanning a fixed table from
 * the top, with no state kept between calls.
 */
#include "zorvane/http/media_types.h"

#include <cstddef>

#include "zorvane/http/message.h"

namespace zorvane::http {

std::string_view guess_content_type(std::string_view name) {
  struct Row {
    std::string_view ext;
    std::string_view type;
  };
  // Extensions stand without their dot. The views handed back point at string literals, so they
  // stay valid after the call.
  static constexpr Row kTable[] = {
      {"html", "text/html"},
      {"htm", "text/html"},
      {"css", "text/css"},
      {"js", "text/javascript"},
      {"mjs", "text/javascript"},
      {"json", "application/json"},
      {"map", "application/json"},
      {"webmanifest", "application/manifest+json"},
      {"txt", "text/plain"},
      {"csv", "text/csv"},
      {"md", "text/markdown"},
      {"xml", "text/xml"},
      {"wasm", "application/wasm"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"avif", "image/avif"},
      {"ico", "image/x-icon"},
      {"bmp", "image/bmp"},
      {"tif", "image/tiff"},
      {"tiff", "image/tiff"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},
      {"otf", "font/otf"},
      {"eot", "application/vnd.ms-fontobject"},
      {"pdf", "application/pdf"},
      {"zip", "application/zip"},
      {"gz", "application/gzip"},
      {"tar", "application/x-tar"},
      {"mp3", "audio/mpeg"},
      {"ogg", "audio/ogg"},
      {"wav", "audio/wav"},
      {"mp4", "video/mp4"},
      {"webm", "video/webm"},
  };
  // Directories are cut off first, so a dot in one is not taken for an extension: "v1.2/readme"
  // becomes "readme", which has none.
  const size_t slash = name.rfind('/');
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  const size_t dot = name.rfind('.');
  // A name whose only dot is its first character, such as ".html", counts as having no extension.
  if (dot == std::string_view::npos || dot == 0) return "application/octet-stream";
  // "a.tar.gz" gives "gz"; a name that ends in a dot gives "", which matches no row.
  const std::string_view ext = name.substr(dot + 1);
  for (const auto& row : kTable) {
    if (iequals(row.ext, ext)) return row.type;
  }
  return "application/octet-stream";
}

}  // namespace zorvane::http
