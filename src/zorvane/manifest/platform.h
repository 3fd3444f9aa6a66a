// The platform pair a manifest is resolved for: the words that variant keys
// of manifests use ("darwin-arm64", "linux-amd64", or the bare "darwin").
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zorvane::manifest {

struct Platform {
  std::string os;
  std::string arch;

  // The platform this program was built for, fixed at build time: "darwin" /
  // "arm64" on Apple-silicon macOS, "linux" / "amd64" or "arm64" on Linux.
  static Platform detect();

  // "os" gives arch "amd64"; "os-arch" gives both; any other count of "-"
  // separated pieces fails with the text "Invalid platform string: '{text}'.
  // Expected format: 'os' or 'os-arch'" (in `error`, when given). Empty
  // pieces are accepted as they are.
  static std::optional<Platform> from_str(std::string_view text, std::string* error = nullptr);

  // os, "-", arch.
  std::string as_string() const;

  bool operator==(const Platform&) const = default;
};

}  // namespace zorvane::manifest
