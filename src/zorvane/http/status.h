// The registered reason phrases of HTTP status codes, shared by the
// downloader's error texts and the server's status lines.
#pragma once

#include <string_view>

namespace zorvane::http {

// "Not Found" for 404 and the other registered phrases; "<unknown status
// code>" for a code without one.
std::string_view reason_phrase(long status);

}  // namespace zorvane::http
