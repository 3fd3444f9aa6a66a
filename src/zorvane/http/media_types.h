// The media type a file's name implies, shared by the static file server's
// directory services and the web-asset embed tool.
#pragma once

#include <string_view>

namespace zorvane::http {

// "content-type" by the file name's extension (case-insensitive, the part
// after the last dot of the last path segment) from the standard extension
// table; "application/octet-stream" when the extension is unknown.
std::string_view guess_content_type(std::string_view file_name);

}  // namespace zorvane::http
