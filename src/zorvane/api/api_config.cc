/*
 * Formats the listener's address and splits the text of allowed CORS origins into a list.
 */
#include "zorvane/api/api_config.h"

#include <algorithm>

namespace zorvane::api {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// What may stand in a header value: no control character other than tab.
bool valid_header_value(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char c) {
    // Without the cast, bytes from 128 up would be negative where char is signed and count as
    // control characters.
    const auto u = static_cast<unsigned char>(c);
    return (u < 32 && c != '\t') || u == 127;
  });
}

}  // namespace

std::string ApiServerConfig::bind_address() const {
  // Only an IPv6 address holds a colon; the brackets keep its colons apart from the one before the
  // port.
  const bool v6 = bind_ip.find(':') != std::string::npos;
  return (v6 ? "[" + bind_ip + "]" : bind_ip) + ":" + std::to_string(bind_port);
}

Result<std::vector<std::string>> parse_cors_origins(std::string_view text) {
  std::vector<std::string> origins;
  // Runs once more than there are commas: "a, b," gives "a", "b" and "", and an empty text gives
  // one empty entry. Trimming comes before the "*" check, so " * " is refused too.
  for (;;) {
    const size_t comma = text.find(',');
    const std::string_view entry = trim(text.substr(0, comma));
    if (valid_header_value(entry)) {
      if (entry == "*") {
        return ZorvaneError::config(
            "CORS origin list must not contain \"*\": leave the list unset to allow any origin");
      }
      origins.emplace_back(entry);
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return origins;
}

}  // namespace zorvane::api
