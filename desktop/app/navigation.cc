/*
 * Sorts URIs and download names by text alone, reading the app's origin from api::kWebViewOrigin.
 * In decide_navigation the first match wins: app pages, the two about: pages, the inner URI of a
 * blob:, and openable_url last. download_destination stands apart from this and learns of existing
 * files only through its callback.
 */
#include "desktop/app/navigation.h"

#include <fmt/format.h>

#include "desktop/app/url_opener.h"
#include "zorvane/api/api_config.h"

namespace zorvane::desktop::app {
namespace {

constexpr std::string_view kSeparator = "://";

// A text shorter than the prefix compares unequal, since substr stops at its end.
bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

}  // namespace

std::string_view app_scheme() {
  const std::string_view origin = api::kWebViewOrigin;
  return origin.substr(0, origin.find(kSeparator));
}

std::string_view app_host() {
  const std::string_view origin = api::kWebViewOrigin;
  return origin.substr(origin.find(kSeparator) + kSeparator.size());
}

std::string app_start_uri() { return fmt::format("{}/", api::kWebViewOrigin); }

bool is_app_uri(std::string_view uri) {
  const std::string_view origin = api::kWebViewOrigin;
  if (!starts_with(uri, origin)) return false;
  // Exactly the origin, or the origin followed by its path, query or
  // fragment: "zorvane://localhost.other/" and "zorvane://localhost:1/" are
  // other origins.
  const std::string_view rest = uri.substr(origin.size());
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

Navigation decide_navigation(std::string_view uri, bool user_asked) {
  if (is_app_uri(uri)) return Navigation::Allow;
  if (uri == "about:blank" || uri == "about:srcdoc") return Navigation::Allow;
  // What follows "blob:" is judged as a URI of its own, so a blob of a foreign origin is refused
  // even when user_asked is true.
  if (starts_with(uri, "blob:")) return is_app_uri(uri.substr(5)) ? Navigation::Download : Navigation::Refuse;
  if (user_asked && openable_url(uri)) return Navigation::OpenExternally;
  return Navigation::Refuse;
}

std::filesystem::path download_destination(const std::filesystem::path& dir, std::string_view suggested,
                                           const std::function<bool(const std::filesystem::path&)>& exists) {
  if (const size_t slash = suggested.find_last_of("/\\"); slash != std::string_view::npos) {
    suggested = suggested.substr(slash + 1);
  }
  std::string name;
  for (const char c : suggested) {
    // The cast keeps UTF-8 bytes above 0x7f, which are negative where char is signed.
    if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) name.push_back(c);
  }
  // Dots go after the control characters, so one hidden behind a control character still counts as
  // leading.
  const size_t first = name.find_first_not_of('.');
  name = first == std::string::npos ? std::string() : name.substr(first);
  if (name.empty()) name = "download";

  std::filesystem::path candidate = dir / name;
  if (!exists(candidate)) return candidate;
  const std::filesystem::path as_path(name);
  // Only the last extension is split off: "a.tar.gz" becomes "a.tar (1).gz".
  const std::string stem = as_path.stem().string();
  const std::string extension = as_path.extension().string();
  for (unsigned n = 1;; ++n) {
    candidate = dir / fmt::format("{} ({}){}", stem, n, extension);
    if (!exists(candidate)) return candidate;
  }
}

}  // namespace zorvane::desktop::app
