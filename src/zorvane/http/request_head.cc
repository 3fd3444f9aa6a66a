/*
 * Checks a parsed request head by grammar rules over string views, in two independent passes. One
 * reads the Transfer-Encoding and Content-Length fields and yields a refusal or nothing, leaving
 * the request as it was. The other checks the Host fields first, then the target, and rewrites the
 * target and Host field when the target is an absolute URI. Host values, absolute-form authorities
 * and CONNECT targets go through the same host check. The views point into the request's own
 * strings, so what is kept must be copied before those strings change.
 */
#include "zorvane/http/request_head.h"

#include <boost/asio/ip/address_v6.hpp>

#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zorvane::http {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// unreserved and sub-delims, the bytes a reg-name holds besides %XX.
constexpr std::array<bool, 256> make_name_bytes() {
  std::array<bool, 256> t{};
  for (const char c : std::string_view("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-._~!$&'()*+,;=")) {
    t[static_cast<unsigned char>(c)] = true;
  }
  return t;
}
constexpr std::array<bool, 256> kNameBytes = make_name_bytes();
// The cast keeps the index within 0 to 255: where char is signed, a byte such as 0x80 would
// otherwise index before the table.
bool is_unreserved_or_sub_delim(char c) { return kNameBytes[static_cast<unsigned char>(c)]; }

// reg-name (which covers IPv4address): unreserved / pct-encoded / sub-delims.
bool valid_reg_name(std::string_view name) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (c == '%') {
      // Both hex digits must lie within the name: in "a%4" the percent sign is at 1 and 1 + 2
      // reaches the size 3, so it is refused, while "%41" passes.
      if (i + 2 >= name.size() || !is_hex(name[i + 1]) || !is_hex(name[i + 2])) return false;
      i += 2;
    } else if (!is_unreserved_or_sub_delim(c)) {
      return false;
    }
  }
  return true;
}

// IP-literal without its brackets: an IPv6 address or "v" HEX "." rest.
bool valid_ip_literal(std::string_view inner) {
  if (!inner.empty() && (inner[0] == 'v' || inner[0] == 'V')) {
    const size_t dot = inner.find('.');
    // A dot at index 1 means no hex digit after the "v" ("v.x"), and a dot in last place means
    // nothing follows it ("v1."); both are refused.
    if (dot == std::string_view::npos || dot < 2 || dot + 1 == inner.size()) return false;
    for (size_t i = 1; i < dot; ++i) {
      if (!is_hex(inner[i])) return false;
    }
    for (const char c : inner.substr(dot + 1)) {
      if (!is_unreserved_or_sub_delim(c) && c != ':') return false;
    }
    return true;
  }
  boost::system::error_code ec;
  (void)boost::asio::ip::make_address_v6(std::string(inner), ec);
  return !ec;
}

// RFC 9110 tchar, the bytes of a token.
bool is_token(std::string_view text) {
  for (const char c : text) {
    if (!is_alpha(c) && !is_digit(c) && std::string_view("!#$%&'*+-.^_`|~").find(c) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// Without the blanks and tabs around it.
std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// An empty port passes, which lets valid_host accept both "h" and "h:". Only digits are checked,
// not the number's range.
bool valid_port(std::string_view port) {
  for (const char c : port) {
    if (!is_digit(c)) return false;
  }
  return true;
}

// The scheme of an absolute-form target, lower-cased, with the rest after
// "://"; nothing when the target does not begin with a scheme and "://".
std::optional<std::pair<std::string, std::string_view>> split_scheme(std::string_view target) {
  if (target.empty() || !is_alpha(target[0])) return std::nullopt;
  size_t i = 1;
  while (i < target.size() && (is_alpha(target[i]) || is_digit(target[i]) || target[i] == '+' ||
                               target[i] == '-' || target[i] == '.')) {
    ++i;
  }
  // Since i never exceeds the size, substr cannot throw; at the end it gives an empty view, which
  // differs. "localhost:80" stops at i = 9, finds ":80" and yields nothing, so a CONNECT target is
  // not taken for a URI.
  if (target.substr(i, 3) != "://") return std::nullopt;
  std::string scheme(target.substr(0, i));
  for (char& c : scheme) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return std::make_pair(std::move(scheme), target.substr(i + 3));
}

}  // namespace

bool valid_host(std::string_view value) {
  std::string_view host = value;
  std::string_view port;
  // Brackets are handled before the search for a colon, because an IPv6 address holds colons
  // itself: "[::1]:80" gives the literal "::1" and the port "80".
  if (!host.empty() && host.front() == '[') {
    const size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    const std::string_view rest = host.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return false;
    if (!rest.empty()) port = rest.substr(1);
    return valid_ip_literal(host.substr(1, close - 1)) && valid_port(port);
  }
  // The first colon splits, so a second one lands in the port and fails the digit check ("a:1:2").
  // An unbracketed "::1" leaves an empty host and is refused too.
  const size_t colon = host.find(':');
  if (colon != std::string_view::npos) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  return valid_reg_name(host) && valid_port(port);
}

std::optional<HeadRefusal> framing_refusal(const Request& request) {
  std::vector<std::string_view> codings;
  bool any = false;
  bool length = false;
  for (const Header& field : request.headers) {
    if (iequals(field.name, "content-length")) length = true;
    if (!iequals(field.name, "transfer-encoding")) continue;
    any = true;
    std::string_view rest = field.value;
    for (;;) {
      const size_t comma = rest.find(',');
      std::string_view element = trim_blanks(rest.substr(0, comma));
      // Empty list elements are dropped, so "chunked," counts as one coding. A field holding only
      // commas still sets any, and is refused below for having no coding.
      if (!element.empty()) codings.push_back(element);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  if (!any) return std::nullopt;
  const auto bad = [](std::string reason) { return HeadRefusal{400, std::move(reason)}; };
  if (request.version < 11) return bad("Transfer-Encoding on an HTTP/1.0 request");
  if (length) return bad("Transfer-Encoding beside Content-Length");
  if (codings.empty()) return bad("Transfer-Encoding without a coding");
  size_t chunked = 0;
  std::optional<std::string_view> other;
  for (const std::string_view coding : codings) {
    // A coding is a token, with parameters after ";" (which chunked has none of).
    const std::string_view name = trim_blanks(coding.substr(0, coding.find(';')));
    // The size comparison catches parameters on chunked: in "chunked;x=1" the name has 7 bytes and
    // the coding 11. After this check a chunked entry is the bare word, which the comparison with
    // codings.back() relies on.
    if (name.empty() || !is_token(name) || (iequals(name, "chunked") && name.size() != coding.size())) {
      return bad("a malformed Transfer-Encoding");
    }
    if (iequals(name, "chunked")) {
      ++chunked;
    } else if (!other) {
      other = name;
    }
  }
  // Tested before the 501, so "chunked, gzip" gets a 400, while "gzip, chunked" passes here and is
  // answered 501 for gzip.
  if (chunked > 1 || (chunked == 1 && !iequals(codings.back(), "chunked"))) {
    return bad("Transfer-Encoding whose last coding is not chunked");
  }
  if (other) return HeadRefusal{501, "Transfer coding '" + std::string(*other) + "' is not implemented"};
  return std::nullopt;
}

bool accept_request_head(Request& request) {
  size_t host_fields = 0;
  for (const Header& field : request.headers) {
    if (!iequals(field.name, "host")) continue;
    // Runs before the target is looked at, so a duplicate or invalid Host field is refused even
    // when an absolute target would replace it.
    if (++host_fields > 1 || !valid_host(field.value)) return false;
  }
  const std::string_view target = request.target;
  if (auto absolute = split_scheme(target)) {
    const auto& [scheme, rest] = *absolute;
    if (scheme != "http" && scheme != "https") return false;
    const size_t end = rest.find_first_of("/?#");
    const std::string_view authority = rest.substr(0, end);
    if (authority.find('@') != std::string_view::npos || !valid_host(authority)) return false;
    std::string_view path = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    if (path.starts_with('#')) return false;  // a fragment is no part of a request target
    std::string origin = path.starts_with('/') ? std::string(path) : "/" + std::string(path);
    request.headers.set("host", std::string(authority));
    request.target = std::move(origin);
    return true;
  }
  const bool origin_form = target.starts_with('/');
  const bool asterisk_form = target == "*";
  const bool authority_form = !origin_form && request.method == "CONNECT" && valid_host(target);
  if (!origin_form && !asterisk_form && !authority_form) return false;
  // host_fields is 0 or 1 here, so this refuses just the HTTP/1.1 head without a Host field.
  return host_fields == 1 || request.version < 11;
}

}  // namespace zorvane::http
