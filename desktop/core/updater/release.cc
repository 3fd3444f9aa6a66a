/*
 * Turns the text of a release document into checked values and puts versions in order.
 * ReleaseDocument::parse passes the version through Version::parse, so a document with an invalid
 * version is refused as a whole. Version::compare works on the parsed numbers and pre-release
 * identifiers and never on the kept text. The host functions supply the parts from which
 * endpoint_url builds the address of the document.
 */
#include "desktop/core/updater/release.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <charconv>

namespace zorvane::desktop {
namespace {

bool numeric(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Accepts "0" but not "01". A number too large for 64 bits is refused through the error code of
// from_chars.
bool parse_number(std::string_view s, std::uint64_t& out) {
  if (!numeric(s) || (s.size() > 1 && s[0] == '0')) return false;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && ptr == s.data() + s.size();
}

// Keeps empty parts, which Version::parse relies on to refuse them: "a..b" gives "a", "" and "b",
// and an empty text gives one empty part. The views point into the caller's text.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  while (true) {
    const auto at = s.find(sep);
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) break;
    s.remove_prefix(at + 1);
  }
  return parts;
}

}  // namespace

Result<Version> Version::parse(std::string_view text) {
  auto invalid = [&] { return ZorvaneError::manifest(fmt::format("invalid version '{}'", text)); };
  std::string_view rest = text;
  if (!rest.empty() && rest[0] == 'v') rest.remove_prefix(1);
  Version v;
  v.text = std::string(rest);
  // The build part is cut before the dash is looked for because it may hold a dash itself:
  // "1.0.0+a-b" has no pre-release.
  if (const auto plus = rest.find('+'); plus != std::string_view::npos) rest = rest.substr(0, plus);
  std::string_view core = rest;
  // Only the first dash separates; in "1.0.0-a-b" the pre-release is the single identifier "a-b".
  if (const auto dash = rest.find('-'); dash != std::string_view::npos) {
    core = rest.substr(0, dash);
    for (auto id : split(rest.substr(dash + 1), '.')) {
      if (id.empty()) return invalid();
      v.prerelease.emplace_back(id);
    }
  }
  const auto nums = split(core, '.');
  if (nums.size() != 3 || !parse_number(nums[0], v.major) || !parse_number(nums[1], v.minor) ||
      !parse_number(nums[2], v.patch)) {
    return invalid();
  }
  return v;
}

int Version::compare(const Version& a, const Version& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  // A version without a pre-release ranks above one with it.
  if (a.prerelease.empty() || b.prerelease.empty()) {
    if (a.prerelease.empty() == b.prerelease.empty()) return 0;
    return a.prerelease.empty() ? 1 : -1;
  }
  for (std::size_t i = 0; i < a.prerelease.size() && i < b.prerelease.size(); ++i) {
    const auto& x = a.prerelease[i];
    const auto& y = b.prerelease[i];
    const bool xn = numeric(x), yn = numeric(y);
    if (xn && yn) {
      // Comparing lengths first puts "2" below "11", which plain text order would reverse. Nothing
      // is converted, so long identifiers cannot overflow.
      if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
      if (x != y) return x < y ? -1 : 1;
    } else if (xn != yn) {
      // A numeric identifier ranks below one with other characters: "alpha.1" comes before
      // "alpha.beta".
      return xn ? -1 : 1;
    } else if (x != y) {
      return x < y ? -1 : 1;
    }
  }
  // All shared identifiers are equal here, so the longer list ranks higher: "alpha" comes before
  // "alpha.1".
  if (a.prerelease.size() == b.prerelease.size()) return 0;
  return a.prerelease.size() < b.prerelease.size() ? -1 : 1;
}

Result<ReleaseDocument> ReleaseDocument::parse(std::string_view json) {
  // The last argument turns exceptions off; malformed text then yields a discarded value.
  const auto doc = nlohmann::json::parse(json, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    return ZorvaneError::serialization("the release document is not a JSON object");
  }
  // A null member counts as absent. An absent optional member becomes an empty text, but one of
  // another type is an error even when optional.
  auto text = [&](const nlohmann::json& obj, const char* key, bool required) -> Result<std::string> {
    const auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) {
      if (required) return ZorvaneError::serialization(fmt::format("the release document has no \"{}\"", key));
      return std::string();
    }
    if (!it->is_string()) return ZorvaneError::serialization(fmt::format("\"{}\" of the release document is not a text", key));
    return it->get<std::string>();
  };
  ReleaseDocument out;
  ZORVANE_TRY_ASSIGN(std::string version, text(doc, "version", true));
  ZORVANE_TRY_ASSIGN(out.version, Version::parse(version));
  ZORVANE_TRY_ASSIGN(out.notes, text(doc, "notes", false));
  ZORVANE_TRY_ASSIGN(out.pub_date, text(doc, "pub_date", false));
  const auto platforms = doc.find("platforms");
  if (platforms == doc.end() || !platforms->is_object()) {
    return ZorvaneError::serialization("the release document has no \"platforms\" object");
  }
  // Entries of other platforms are checked too, so one malformed entry refuses the whole document.
  for (const auto& [name, entry] : platforms->items()) {
    if (!entry.is_object()) return ZorvaneError::serialization(fmt::format("platform \"{}\" is not an object", name));
    ReleasePackage package;
    ZORVANE_TRY_ASSIGN(package.url, text(entry, "url", true));
    ZORVANE_TRY_ASSIGN(package.signature, text(entry, "signature", true));
    out.platforms.emplace(name, std::move(package));
  }
  return out;
}

std::string host_target() {
#if defined(__APPLE__)
  return "darwin";
#else
  return "linux";
#endif
}

std::string host_arch() {
#if defined(__aarch64__)
  return "aarch64";
#else
  return "x86_64";
#endif
}

std::string endpoint_url(std::string_view host, std::string_view target, std::string_view arch) {
  while (!host.empty() && host.back() == '/') host.remove_suffix(1);
  return fmt::format("{}/zorvaneapp/desktop/{}_{}/latest.json", host, target, arch);
}

}  // namespace zorvane::desktop
