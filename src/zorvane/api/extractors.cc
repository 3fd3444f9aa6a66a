/*
 * Turns the raw parts of a request into values, or into the error response to send instead. The
 * document functions check the content type, then the body size, then the syntax, so the earliest
 * failure decides the answer. The json_bad_request functions answer 400 for everything but a wrong
 * content type, while the json_body functions give each kind of failure its own status: 415, 413,
 * 400 and 422. query_counts does the same job for numbers in the query string.
 */
#include "zorvane/api/extractors.h"

#include <charconv>

#include "zorvane/api/models.h"
#include "zorvane/utils/json_reader.h"

namespace zorvane::api {
namespace {

bool token_char(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u <= 32 || u >= 127) return false;
  return std::string_view("()<>@,;:\\\"/[]?={}").find(c) == std::string_view::npos;
}

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (const char c : s) {
    if (!token_char(c)) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool ends_with_json_suffix(std::string_view subtype) {
  constexpr std::string_view kSuffix = "+json";
  // Strictly longer, so "problem+json" passes and a bare "+json" does not.
  return subtype.size() > kSuffix.size() && http::iequals(subtype.substr(subtype.size() - kSuffix.size()), kSuffix);
}

}  // namespace

bool is_json_media_type(std::string_view content_type) {
  // Parameters are cut off before the comparison: "application/json; charset=utf-8" leaves
  // "application/json". Without a semicolon, find gives npos and substr keeps the whole text.
  const std::string_view essence = trim(content_type.substr(0, content_type.find(';')));
  const size_t slash = essence.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view type = essence.substr(0, slash);
  const std::string_view subtype = essence.substr(slash + 1);
  // A second slash ends up in the subtype and fails here, since a slash is no token character.
  if (!is_token(type) || !is_token(subtype)) return false;
  return http::iequals(type, "application") && (http::iequals(subtype, "json") || ends_with_json_suffix(subtype));
}

namespace detail {
namespace {

bool has_json_type(const http::Request& request) {
  const std::string* content_type = request.headers.find("content-type");
  return content_type != nullptr && is_json_media_type(*content_type);
}

}  // namespace

Extracted<doc::Node> json_bad_request_document(const http::Request& request) {
  if (!has_json_type(request)) return error_response(415, "Content-Type header is required for JSON requests");
  if (request.body_too_large) return error_response(400, "Invalid JSON request");
  auto parsed = doc::parse_first_json(request.body);
  if (!parsed) return error_response(400, "Malformed JSON syntax");
  return std::move(parsed).value();
}

http::Response json_bad_request_misfit(const doc::ReadError& error) {
  // Clients match the fixed text; the reader's message says what to mend.
  ErrorResponse body{"Failed to set manifest: Invalid manifest format", error.to_string()};
  return json_response(400, body.to_json());
}

Extracted<doc::Node> json_body_document(const http::Request& request) {
  if (!has_json_type(request)) return text_response(415, "Expected request with `Content-Type: application/json`");
  if (request.body_too_large) return text_response(413, "Failed to buffer the request body: length limit exceeded");
  auto parsed = doc::parse_json(request.body);
  if (!parsed) return text_response(400, "Failed to parse the request body as JSON: " + parsed.error().to_string());
  return std::move(parsed).value();
}

http::Response json_body_misfit(const doc::ReadError& error) {
  return text_response(422, "Failed to deserialize the JSON body into the target type: " + error.to_string());
}

}  // namespace detail

// The result has one slot per key, in the order of keys, and a slot stays empty when its key is
// absent. With the keys "limit" and "offset", the query "offset=5&x=1" gives an empty slot and 5.
Extracted<std::vector<std::optional<std::size_t>>> query_counts(std::string_view query,
                                                                 std::initializer_list<std::string_view> keys) {
  std::vector<std::optional<std::size_t>> values(keys.size());
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    // Moves on before any continue below, so a skipped pair cannot stall the loop.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    // Decoding follows the splitting, so an encoded "&" or "=" stays part of its key or value.
    const std::string key = http::percent_decode(pair.substr(0, eq));
    const std::string value = eq == std::string_view::npos ? std::string() : http::percent_decode(pair.substr(eq + 1));
    size_t index = 0;
    for (const auto k : keys) {
      if (k == key) break;
      ++index;
    }
    // Unknown keys are ignored whatever their value; a known key without "=" has an empty value
    // and is refused below.
    if (index == keys.size()) continue;
    if (values[index]) return text_response(400, "Failed to deserialize query string: duplicate field `" + key + "`");
    std::string_view digits = value;
    // from_chars takes no leading plus, so one is removed; a value of "++5" still fails.
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    std::size_t n = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    // The end check refuses trailing text as in "12abc", and ec reports a number too large for
    // size_t or a minus sign.
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
      return text_response(400, "Failed to deserialize query string: `" + key +
                                    "` must be an unsigned integer, got \"" + value + "\"");
    }
    values[index] = n;
  }
  return values;
}

}  // namespace zorvane::api
