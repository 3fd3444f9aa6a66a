// The release document of the update endpoint, and version order.
//
//   {"version":"1.2.0","notes":"...","pub_date":"2026-12-01T00:00:00Z",
//    "platforms":{"linux-x86_64":{"url":"https://...","signature":"<Base64 of the .minisig file>"}}}
//
// The endpoint is the update host followed by
// "/zorvaneapp/desktop/{target}_{arch}/latest.json" (target "linux" or
// "darwin", arch "x86_64" or "aarch64"); the platform key is "{target}-{arch}".
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zorvane/result.h"

namespace zorvane::desktop {

// A semantic version "MAJOR.MINOR.PATCH[-PRERELEASE][+BUILD]" (a leading "v"
// is allowed); ordered by precedence, the build part ignored.
struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> prerelease;
  std::string text;  // as parsed, without the "v"

  // Fails with Manifest "invalid version '{text}'".
  static Result<Version> parse(std::string_view text);
  // <0, 0, >0
  static int compare(const Version& a, const Version& b);
};

struct ReleasePackage {
  std::string url;
  std::string signature;
};

struct ReleaseDocument {
  Version version;
  std::string notes;
  std::string pub_date;
  std::map<std::string, ReleasePackage> platforms;

  // Fails (Serialization) for text that is not such a document.
  static Result<ReleaseDocument> parse(std::string_view json);
};

// The names of this host in the endpoint and the platform key.
std::string host_target();  // "linux", "darwin"
std::string host_arch();    // "x86_64", "aarch64"
std::string endpoint_url(std::string_view host, std::string_view target, std::string_view arch);

}  // namespace zorvane::desktop
