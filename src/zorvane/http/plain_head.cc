#include "zorvane/http/plain_head.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace zorvane::http::detail {
namespace {

// Byte classes: token characters (RFC 9110 tchar), and the visible ASCII
// with blank and tab that a plain field value may hold.
enum : unsigned char { kToken = 1, kValue = 2, kTarget = 4 };

constexpr std::array<unsigned char, 256> make_classes() {
  std::array<unsigned char, 256> t{};
  for (int c = 0x21; c < 0x7f; ++c) t[c] = kValue | kTarget;
  t[' '] = kValue;
  t['\t'] = kValue;
  for (int c = '0'; c <= '9'; ++c) t[c] |= kToken;
  for (int c = 'a'; c <= 'z'; ++c) t[c] |= kToken;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] |= kToken;
  for (const char c : std::string_view("!#$%&'*+-.^_`|~")) t[static_cast<unsigned char>(c)] |= kToken;
  return t;
}
constexpr std::array<unsigned char, 256> kClasses = make_classes();

bool is(char c, unsigned char cls) { return (kClasses[static_cast<unsigned char>(c)] & cls) != 0; }

// The end of a run of `cls` bytes from `p`.
const char* skip(const char* p, const char* end, unsigned char cls) {
  while (p < end && is(*p, cls)) ++p;
  return p;
}

// Without the blanks and tabs around it.
std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The Connection options of a list of tokens; false when the value is not
// such a list (the general parser then judges it).
struct ConnectionOptions {
  bool close = false;
  bool keep_alive = false;
};
bool read_connection(std::string_view value, ConnectionOptions& options) {
  while (true) {
    const size_t comma = value.find(',');
    const std::string_view item = trim_blanks(value.substr(0, comma));
    if (item.empty() || skip(item.data(), item.data() + item.size(), kToken) != item.data() + item.size()) {
      return false;
    }
    if (iequals(item, "close")) options.close = true;
    if (iequals(item, "keep-alive")) options.keep_alive = true;
    if (comma == std::string_view::npos) return true;
    value.remove_prefix(comma + 1);
  }
}

}  // namespace

PlainHead parse_plain_head(std::string_view bytes, size_t limit, Request& request) {
  const PlainHead no;
  const std::string_view window = bytes.substr(0, limit);
  const char* const start = window.data();
  const char* p = start;
  const char* const end = start + window.size();
  // Every line must end with CRLF within the window, so the head is known
  // to be whole only at its blank line: no separate search for it.

  // Request line: method SP target SP HTTP/1.x CRLF.
  const char* q = skip(p, end, kToken);
  if (q == p || q == end || *q != ' ') return no;
  request.method.assign(p, q);
  p = q + 1;
  q = skip(p, end, kTarget);
  if (q == p || q == end || *q != ' ') return no;
  request.target.assign(p, q);
  p = q + 1;
  if (end - p < 10 || std::memcmp(p, "HTTP/1.", 7) != 0 || (p[7] != '0' && p[7] != '1') || p[8] != '\r' ||
      p[9] != '\n') {
    return no;
  }
  request.version = p[7] == '1' ? 11 : 10;
  p += 10;

  ConnectionOptions connection;
  for (;;) {
    if (end - p < 2) return no;  // not whole within the window
    if (p[0] == '\r' && p[1] == '\n') break;
    q = skip(p, end, kToken);
    if (q == p || q == end || *q != ':') return no;
    const std::string_view name(p, static_cast<size_t>(q - p));
    p = q + 1;
    q = skip(p, end, kValue);
    if (end - q < 2 || q[0] != '\r' || q[1] != '\n') return no;  // a control byte, a lone CR or LF, or the end
    const std::string_view value = trim_blanks(std::string_view(p, static_cast<size_t>(q - p)));
    if (iequals(name, "content-length") || iequals(name, "transfer-encoding")) return no;
    if ((iequals(name, "connection") || iequals(name, "proxy-connection")) &&
        !read_connection(value, connection)) {
      return no;
    }
    request.headers.add(std::string(name), std::string(value));
    p = q + 2;
  }
  const size_t size = static_cast<size_t>(p + 2 - start);
  return PlainHead{size, request.version >= 11 ? !connection.close : connection.keep_alive};
}

bool mend_later_minor_version(char* bytes, size_t size, size_t limit) {
  const size_t window = std::min(size, limit);
  const auto* lf = static_cast<char*>(std::memchr(bytes, '\n', window));
  if (lf == nullptr) return false;
  // " HTTP/1.d\r" before the line feed.
  const size_t end = static_cast<size_t>(lf - bytes);
  if (end < 10) return false;
  char* version = bytes + end - 10;
  if (std::memcmp(version, " HTTP/1.", 8) != 0 || version[9] != '\r' || version[8] < '2' || version[8] > '9') {
    return false;
  }
  version[8] = '1';
  return true;
}

}  // namespace zorvane::http::detail
