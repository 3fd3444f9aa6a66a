/*
 * Derives an os/arch pair from the preprocessor macros of the build target, and converts such
 * pairs from and to dash-joined text.
 */
#include "zorvane/manifest/platform.h"

#include <vector>

namespace zorvane::manifest {

Platform Platform::detect() {
#if defined(__APPLE__)
  constexpr const char* kOs = "darwin";
#elif defined(__linux__)
  constexpr const char* kOs = "linux";
#elif defined(_WIN32)
  constexpr const char* kOs = "windows";
#else
  constexpr const char* kOs = "unknown";
#endif
#if defined(__aarch64__) || defined(__arm64__)
  constexpr const char* kArch = "arm64";
#elif defined(__x86_64__)
  constexpr const char* kArch = "amd64";
#else
  constexpr const char* kArch = "unknown";
#endif
  return Platform{kOs, kArch};
}

std::optional<Platform> Platform::from_str(std::string_view text, std::string* error) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  // Even an empty text yields one piece, so the list is never empty. "darwin-" gives "darwin" and
  // "", while "a-b-c" gives three pieces and falls through to the error.
  for (;;) {
    const std::size_t dash = text.find('-', start);
    pieces.push_back(text.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start));
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  if (pieces.size() == 1) return Platform{std::string(pieces[0]), "amd64"};
  if (pieces.size() == 2) return Platform{std::string(pieces[0]), std::string(pieces[1])};
  if (error) *error = "Invalid platform string: '" + std::string(text) + "'. Expected format: 'os' or 'os-arch'";
  return std::nullopt;
}

// Not an exact inverse of from_str: "darwin" parses with the default arch and comes back as
// "darwin-amd64".
std::string Platform::as_string() const { return os + "-" + arch; }

}  // namespace zorvane::manifest
