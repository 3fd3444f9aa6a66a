// The access-key check.
#include <sodium.h>

#include "zorvane/api/layers.h"

namespace zorvane::api {
namespace {

bool key_bytes(std::string_view value) {
  for (const char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if (!(u == 9 || (u >= 32 && u <= 126))) return false;
  }
  return true;
}

// Equal length and bytes; the bytes compared in time independent of where
// they differ, so the key cannot be guessed byte by byte from answer times.
bool same_key(std::string_view given, std::string_view key) {
  if (given.size() != key.size()) return false;
  return ::sodium_memcmp(given.data(), key.data(), key.size()) == 0;
}

}  // namespace

bool has_api_key(std::string_view key, const http::Request& request) {
  const std::string* given = request.headers.find("x-api-key");
  return given != nullptr && key_bytes(*given) && same_key(*given, key);
}

}  // namespace zorvane::api
