// Small text helpers shared by every module.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace zorvane {

// Valid UTF-8 is returned unchanged; each maximal invalid subsequence becomes
// one U+FFFD, so the result is always valid UTF-8.
std::string lossy_utf8(std::string_view bytes);

// True when the bytes are well-formed UTF-8 (no surrogates, no overlongs).
bool is_valid_utf8(std::string_view bytes);

// The display form of a path: its bytes as lossy UTF-8.
std::string display_path(const std::filesystem::path& path);

// The quoted form that printed (debug) forms of records use: the text as lossy
// UTF-8 in double quotation marks, with `\"`, `\\`, `\0`, `\t`, `\r`, `\n`
// and `\u{1b}` (lower-case hex) for the other control characters.
std::string debug_quoted(std::string_view text);

// A URL as messages and logs show it: the user information before the host
// ("user:password@") left out, everything else unchanged. A text without
// "://" is returned as it is.
std::string url_without_userinfo(std::string_view url);

// A list of texts in the same printed form: ["a", "b \"c\""], each element
// debug_quoted, separated by a comma and a blank.
std::string debug_list(const std::vector<std::string>& texts);

}  // namespace zorvane
