// The bodies several control API routes share: the error body, the list
// wrapper and the paging rules of the list routes, and the small helpers that
// turn them into answers.
#pragma once

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zorvane/http/message.h"
#include "zorvane/utils/json_writer.h"
#include "zorvane/utils/typed_reader.h"

namespace zorvane::api {

// The JSON body of every error answer a handler or an extractor gives:
// {"error":"..."} and "details" only when present.
struct ErrorResponse {
  std::string error;
  std::optional<std::string> details;

  OrderedJson to_json() const;
};

// An answer with a compact JSON body and "Content-Type: application/json".
http::Response json_response(unsigned status, const OrderedJson& body);
// An answer whose body is an ErrorResponse with `error` only.
http::Response error_response(unsigned status, std::string error);
// An answer with a plain-text body ("text/plain; charset=utf-8").
http::Response text_response(unsigned status, std::string body);

namespace detail {
// The item's `to_json`, found beside its type.
template <class T>
OrderedJson json_of(const T& item) {
  return to_json(item);
}
}  // namespace detail

// The list wrapper: {"data":[...],"total":N}. What `total` counts is the
// route's own rule (for a paged list: every item, not only those in `data`).
// T is written by its `to_json(const T&)`.
template <class T>
struct PaginatedResponse {
  std::vector<T> data;
  uint64_t total = 0;

  OrderedJson to_json() const {
    OrderedJson items = OrderedJson::array();
    for (const auto& item : data) items.push_back(detail::json_of(item));
    OrderedJson out = OrderedJson::object();
    out["data"] = std::move(items);
    out["total"] = total;
    return out;
  }
};

// The query of a paged list route: "limit" and "offset", both optional.
struct PaginationQuery {
  std::optional<std::size_t> limit;
  std::optional<std::size_t> offset;
};

// The page of `items` that the query asks for, `total` being their number:
// offset (default 0) at or past the end gives none; limit (default all) 0
// gives none; otherwise up to `limit` items from the offset on.
template <class T>
PaginatedResponse<T> paginate(std::vector<T> items, const PaginationQuery& query) {
  PaginatedResponse<T> page;
  page.total = items.size();
  const std::size_t offset = query.offset.value_or(0);
  const std::size_t limit = query.limit.value_or(items.size());
  if (offset >= items.size() || limit == 0) return page;
  const std::size_t end = offset + std::min(limit, items.size() - offset);
  page.data.assign(std::make_move_iterator(items.begin() + static_cast<std::ptrdiff_t>(offset)),
                   std::make_move_iterator(items.begin() + static_cast<std::ptrdiff_t>(end)));
  return page;
}

// The bodies of POST /api/manifest/file and /api/manifest/url: an object
// with the one text field (other keys ignored) or an array of exactly one
// text. A missing or repeated field, a value that is not a text or an array
// of another length does not fit.
struct SetManifestFromFileRequest {
  std::string path;
};
struct SetManifestFromUrlRequest {
  std::string url;
};

bool read_set_manifest_from_file_request(doc::ReadContext& ctx, const doc::Node& node,
                                         SetManifestFromFileRequest& out);
bool read_set_manifest_from_url_request(doc::ReadContext& ctx, const doc::Node& node,
                                        SetManifestFromUrlRequest& out);

}  // namespace zorvane::api
