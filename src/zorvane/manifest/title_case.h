// The label derived from a service key: words split at "_", "-", " " and at
// case and digit changes, each word capitalised, joined by one space
// ("web-server" gives "Web Server", "HTTPServer" gives "Http Server").
#pragma once

#include <string>
#include <string_view>

namespace zorvane::manifest {

// Works on extended grapheme clusters with the full Unicode case mappings.
std::string title_case(std::string_view key);

}  // namespace zorvane::manifest
