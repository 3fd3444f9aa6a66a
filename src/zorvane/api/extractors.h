// Reading what a request carries (a JSON body, the counts of a query) into a
// value, or the answer that refuses the request before its handler runs.
//
// Two JSON body readers exist because two families of routes answer bad
// bodies differently:
//  - JsonBadRequest<T> (the manifest-setting routes): JSON error bodies,
//      415 "Content-Type header is required for JSON requests"
//      400 "Invalid JSON request"            (body over the limit, unreadable)
//      400 "Malformed JSON syntax"           (not JSON, empty, ends early)
//      400 "Failed to set manifest: Invalid manifest format" (does not fit T),
//          with the reader's message in "details"
//    and text after the first complete JSON value is not examined;
//  - JsonBody<T> (the plain reader): plain-text bodies,
//      415 "Expected request with `Content-Type: application/json`"
//      413 "Failed to buffer the request body: length limit exceeded"
//      400 "Failed to parse the request body as JSON: {parser's message}"
//      422 "Failed to deserialize the JSON body into the target type: {reader's message}"
//    and the body must be exactly one JSON value.
// Both accept a "Content-Type" of type application with subtype json or a
// "+json" suffix, parameters allowed. Nothing is logged.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "zorvane/http/message.h"
#include "zorvane/utils/document.h"
#include "zorvane/utils/typed_reader.h"

namespace zorvane::api {

// A value read from a request, or the answer that refuses the request.
template <class T>
class Extracted {
 public:
  Extracted(T value) : v_(std::in_place_index<0>, std::move(value)) {}                  // NOLINT(implicit)
  Extracted(http::Response rejection) : v_(std::in_place_index<1>, std::move(rejection)) {}  // NOLINT(implicit)
  // A refusal of a body that is JSON but does not fit T, with the reader's message.
  Extracted(http::Response rejection, std::string reason)
      : v_(std::in_place_index<1>, std::move(rejection)), reason_(std::move(reason)) {}

  bool ok() const { return v_.index() == 0; }
  T& value() { return std::get<0>(v_); }
  http::Response& rejection() { return std::get<1>(v_); }
  // The reader's message when the body did not fit T; empty otherwise.
  const std::string& reason() const { return reason_; }

 private:
  std::variant<T, http::Response> v_;
  std::string reason_;
};

// A typed reader of the document tree (typed_reader.h).
template <class T>
using DocumentReader = bool (*)(doc::ReadContext&, const doc::Node&, T&);

// True for "application/json", "application/problem+json; charset=utf-8", ...
bool is_json_media_type(std::string_view content_type);

namespace detail {
Extracted<doc::Node> json_bad_request_document(const http::Request& request);
http::Response json_bad_request_misfit(const doc::ReadError& error);
Extracted<doc::Node> json_body_document(const http::Request& request);
http::Response json_body_misfit(const doc::ReadError& error);
}  // namespace detail

namespace detail {
// Reads the document into T, or answers what `misfit` makes of the failure.
template <class T, class Misfit>
Extracted<T> read_document(Extracted<doc::Node> document, DocumentReader<T> read, Misfit misfit) {
  if (!document.ok()) return std::move(document.rejection());
  doc::ReadContext ctx(doc::Format::Json);
  T value{};
  if (!read(ctx, document.value(), value)) {
    const doc::ReadError error = ctx.take_error();
    return Extracted<T>(misfit(error), error.to_string());
  }
  return value;
}
}  // namespace detail

template <class T>
struct JsonBadRequest {
  static Extracted<T> extract(const http::Request& request, DocumentReader<T> read) {
    return detail::read_document(detail::json_bad_request_document(request), read, detail::json_bad_request_misfit);
  }
};

template <class T>
struct JsonBody {
  static Extracted<T> extract(const http::Request& request, DocumentReader<T> read) {
    return detail::read_document(detail::json_body_document(request), read, detail::json_body_misfit);
  }
};

// Unsigned decimal counts from a query string, one per key asked for, in the
// order of `keys`; absent keys give nothing, other keys are ignored. A key
// asked for given twice, or a value that is not an unsigned decimal integer
// fitting std::size_t (an optional leading "+" allowed), refuses the request
// with 400 and a plain-text reason.
Extracted<std::vector<std::optional<std::size_t>>> query_counts(std::string_view query,
                                                                 std::initializer_list<std::string_view> keys);

}  // namespace zorvane::api
