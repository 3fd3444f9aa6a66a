#include <algorithm>

#include "zorvane/api/layers.h"

namespace zorvane::api {
namespace {

// The allow-origin value for this request, or nothing.
std::optional<std::string> allow_origin(const OriginPolicy& policy, const http::Request& request) {
  if (policy.any()) return std::string("*");
  const std::string* origin = request.headers.find("origin");
  if (origin == nullptr || !policy.allows(*origin)) return std::nullopt;
  return *origin;
}

void add_cors_headers(const OriginPolicy& policy, const http::Request& request, http::Response& response) {
  if (auto origin = allow_origin(policy, request)) response.headers.set("access-control-allow-origin", *origin);
  response.headers.add("vary", std::string(kVary));
}

}  // namespace

bool OriginPolicy::allows(std::string_view origin) const {
  return any() || std::find(allowed->begin(), allowed->end(), origin) != allowed->end();
}

Service with_cors(OriginPolicy origins, AllowLookup allow_for, Service next) {
  return make_service([origins = std::move(origins), allow_for = std::move(allow_for),
                       next = std::move(next)](http::Request& request) -> boost::asio::awaitable<http::Response> {
    if (request.method == "OPTIONS") {
      http::Response preflight = http::Response::empty(200);
      add_cors_headers(origins, request, preflight);
      preflight.headers.set("access-control-allow-methods", "GET,POST,DELETE");
      preflight.headers.set("access-control-allow-headers", "content-type,authorization");
      preflight.headers.set("access-control-max-age", "3600");
      if (allow_for) {
        if (auto allow = allow_for(request.path())) preflight.headers.set("allow", std::move(*allow));
      }
      co_return preflight;
    }
    http::Response response = co_await (*next)(request);
    add_cors_headers(origins, request, response);
    co_return response;
  });
}

}  // namespace zorvane::api
