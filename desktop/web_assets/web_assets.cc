/*
 * Resolves a request path against a path-sorted table: the path is stripped and normalized, looked
 * up by binary search, and only then sent to the index entry through the same search.
 */
#include "desktop/web_assets/web_assets.h"

#include <algorithm>

namespace zorvane::web_assets {

const WebAsset* find_web_asset(std::span<const WebAsset> table, std::string_view path) {
  // The search stops at the first path not less than the wanted one, possibly a different name, so
  // equality is checked afterwards.
  auto it = std::lower_bound(table.begin(), table.end(), path,
                             [](const WebAsset& a, std::string_view p) { return a.path < p; });
  if (it == table.end() || it->path != path) return nullptr;
  return &*it;
}

WebAssetAnswer serve_web_asset(std::span<const WebAsset> table, std::string_view request_path) {
  std::string_view path = request_path.substr(0, request_path.find_first_of("?#"));
  if (path.empty() || path == "/") path = "/index.html";
  if (const WebAsset* exact = find_web_asset(table, path)) return {200, exact};
  if (path.starts_with("/assets/")) return {};
  // Without a slash, npos + 1 wraps to 0 and the whole path is the segment.
  std::string_view last = path.substr(path.rfind('/') + 1);
  if (last.find('.') != std::string_view::npos) return {};
  const WebAsset* index = find_web_asset(table, "/index.html");
  if (index == nullptr) return {};
  return {200, index};
}

}  // namespace zorvane::web_assets
