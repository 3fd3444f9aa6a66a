// Turning stored entry names into relative paths of plain components.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zorvane::archive {

// A zip entry name: cut at the first NUL, "\" read as "/", and only plain
// components kept: root, "." and ".." are dropped, not resolved, so
// "../../etc/x" gives etc/x.
std::vector<std::string> zip_entry_components(std::string_view stored);

// A tar entry name: a leading "/" and "." components are ignored; a name
// with any ".." component gives nothing (the entry is skipped).
std::optional<std::vector<std::string>> tar_entry_components(std::string_view name);

// The components joined with "/".
std::string join_components(std::span<const std::string> components);

}  // namespace zorvane::archive
