/*
 * Cuts stored names at slashes into plain components and joins them again for display. Both name
 * readers share split, but a ".." is dropped from a zip name and rejects a tar name.
 */
#include "zorvane/archive/entry_path.h"

namespace zorvane::archive {
namespace {

std::vector<std::string> split(std::string_view text) {
  std::vector<std::string> parts;
  size_t start = 0;
  // Empty parts are skipped, so "/a//b/" gives a and b. After the last part start becomes size +
  // 1, which ends the loop.
  while (start <= text.size()) {
    size_t slash = text.find('/', start);
    if (slash == std::string_view::npos) slash = text.size();
    if (slash > start) parts.emplace_back(text.substr(start, slash - start));
    start = slash + 1;
  }
  return parts;
}

}  // namespace

std::vector<std::string> zip_entry_components(std::string_view stored) {
  // Without a NUL, find gives npos and the whole name is kept.
  std::string name(stored.substr(0, stored.find('\0')));
  for (char& c : name) {
    if (c == '\\') c = '/';
  }
  std::vector<std::string> kept;
  for (std::string& part : split(name)) {
    if (part != "." && part != "..") kept.push_back(std::move(part));
  }
  return kept;
}

std::optional<std::vector<std::string>> tar_entry_components(std::string_view name) {
  std::vector<std::string> kept;
  for (std::string& part : split(name)) {
    if (part == "..") return std::nullopt;
    if (part != ".") kept.push_back(std::move(part));
  }
  return kept;
}

std::string join_components(std::span<const std::string> components) {
  std::string out;
  for (const std::string& c : components) {
    if (!out.empty()) out += '/';
    out += c;
  }
  return out;
}

}  // namespace zorvane::archive
