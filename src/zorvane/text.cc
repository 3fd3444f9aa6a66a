/*
 * Turns arbitrary bytes into text that can be shown or logged, and checks whether bytes are UTF-8
 * at all. One decoding step judges the sequence at an index, and both the repairing loop and the
 * checking loop advance by what it reports, so they agree on what is valid. Paths and quoted text
 * go through the repair first, which lets the escaping work byte by byte. Nothing is kept between
 * calls.
 */
#include "zorvane/text.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace zorvane {
namespace {

// Length of the valid UTF-8 sequence starting at s[i], or 0 when the bytes
// there do not start one. `maximal` receives the length of the longest prefix
// that could still have begun a valid sequence (the "maximal subpart"), which
// is what one replacement character stands for.
size_t valid_sequence(std::string_view s, size_t i, size_t& maximal) {
  const auto b0 = static_cast<uint8_t>(s[i]);
  maximal = 1;
  if (b0 < 0x80) return 1;
  size_t need;
  // The second byte's range narrows after four lead bytes: E0 and F0 would otherwise admit
  // overlong forms, ED surrogates, and F4 values above U+10FFFF. ED A0 80 therefore fails at A0
  // with maximal still 1.
  uint8_t lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) return 0;
    const auto b = static_cast<uint8_t>(s[i + k]);
    const uint8_t l = (k == 1) ? lo : 0x80;
    const uint8_t h = (k == 1) ? hi : 0xBF;
    if (b < l || b > h) return 0;
    // For E2 82 41 this reaches 2 before 41 fails, so the caller replaces two bytes and reads 41
    // afresh.
    maximal = k + 1;
  }
  return need + 1;
}

}  // namespace

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    size_t maximal = 1;
    const size_t len = valid_sequence(bytes, i, maximal);
    if (len != 0) {
      out.append(bytes.substr(i, len));
      i += len;
    } else {
      out.append("\xEF\xBF\xBD");
      // maximal is at least 1, so the loop advances even on a byte that can start nothing.
      i += maximal;
    }
  }
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    // Runs of ASCII, the bulk of log and document text, eight bytes at a time.
    uint64_t word;
    if (i + sizeof word <= bytes.size()) {
      std::memcpy(&word, bytes.data() + i, sizeof word);
      // A top bit set in any of the eight bytes falls through to the check of one sequence; the
      // mask works in either byte order.
      if ((word & 0x8080808080808080ULL) == 0) {
        i += sizeof word;
        continue;
      }
    }
    size_t maximal = 1;
    const size_t len = valid_sequence(bytes, i, maximal);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string display_path(const std::filesystem::path& path) { return lossy_utf8(path.native()); }

std::string url_without_userinfo(std::string_view url) {
  const std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  const std::size_t host = scheme_end + 3;
  // Ending at the first '/', '?' or '#' keeps an '@' in a path or query from counting; min turns
  // npos into the length.
  const std::size_t authority_end = std::min(url.find_first_of("/?#", host), url.size());
  // The last '@' counts, so the authority "u:p@q@h" leaves just "h".
  const std::size_t at = url.substr(host, authority_end - host).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, host)) + std::string(url.substr(host + at + 1));
}

std::string debug_quoted(std::string_view text) {
  const std::string valid = lossy_utf8(text);
  std::string out;
  out.reserve(valid.size() + 2);
  out += '"';
  for (const char ch : valid) {
    // As a signed char, a byte from 0x80 up would be negative and be escaped as a control
    // character.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\0': out += "\\0"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          static constexpr char kHex[] = "0123456789abcdef";
          out += "\\u{";
          if (c >= 0x10) out += kHex[c >> 4];
          out += kHex[c & 0xf];
          out += '}';
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

std::string debug_list(const std::vector<std::string>& texts) {
  std::string out = "[";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i != 0) out += ", ";
    out += debug_quoted(texts[i]);
  }
  out += ']';
  return out;
}

}  // namespace zorvane
