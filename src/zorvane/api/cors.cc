/*
 * Decides which browser origins may read an answer and writes that into the CORS headers. The
 * preflight answer goes through the same add_cors_headers as other responses can, so both follow
 * one policy.
 */
#include <algorithm>

#include "zorvane/api/layers.h"

namespace zorvane::api {

bool OriginPolicy::allows(std::string_view origin) const {
  // any() must come first: the list is dereferenced only when there is one.
  return any() || std::find(allowed->begin(), allowed->end(), origin) != allowed->end();
}

// The status is 200 for a refused origin too; the browser blocks the request because
// access-control-allow-origin is absent.
http::Response preflight(const OriginPolicy& origins, bool key_required, const Router& router,
                         const http::Request& request) {
  http::Response answer = http::Response::empty(200);
  add_cors_headers(origins, request, answer);
  answer.headers.set("access-control-allow-methods", "GET,POST,DELETE");
  answer.headers.set("access-control-allow-headers",
                     key_required ? "content-type,authorization,x-api-key" : "content-type,authorization");
  answer.headers.set("access-control-max-age", "3600");
  if (auto allow = router.allow(request.path())) answer.headers.set("allow", std::move(*allow));
  return answer;
}

void add_cors_headers(const OriginPolicy& origins, const http::Request& request, http::Response& response) {
  if (origins.any()) {
    response.headers.set("access-control-allow-origin", "*");
  } else if (const std::string* origin = request.headers.find("origin"); origin != nullptr && origins.allows(*origin)) {
    // The header can carry a single origin, so the matching one is echoed instead of the list.
    response.headers.set("access-control-allow-origin", *origin);
  }
  response.headers.add("vary", std::string(kVary));
}

}  // namespace zorvane::api
