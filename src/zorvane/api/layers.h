// The layers of the control API, each wrapping the next service (service.h).
// A request passes them outermost first:
//
//   local guard → CORS → request tracing → access key → time-out → router
//
// The body limit is no layer of its own: the server tells the HTTP core the
// largest body to read (ApiLimits::body_limit), and a longer one reaches the
// body extractors flagged as too large (extractors.h).
//
// Log targets: "zorvane::api::trace" for request tracing,
// "zorvane::api::timeout" for work that outlived its time-out.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zorvane/api/service.h"

namespace zorvane::api {

// The browser origins allowed to read answers: any (no list configured), or
// exactly the listed ones, compared byte for byte.
struct OriginPolicy {
  std::optional<std::vector<std::string>> allowed;  // nothing = any origin

  bool any() const { return !allowed.has_value(); }
  bool allows(std::string_view origin) const;
};

// The "Vary" value every answer carries.
inline constexpr std::string_view kVary = "origin,access-control-request-method,access-control-request-headers";

// Refuses, with 403 and an empty body, what a web page could send through a
// browser without being one of ours:
//  - a "Host" that is not a loopback name (127.0.0.1, localhost, [::1]),
//    bare or with `port`: a page of a DNS-rebound name reading our answers;
//  - a request other than OPTIONS whose "Origin" is not allowed, when a list
//    is configured: a cross-site form POST needs no preflight.
// A request without "Host" (HTTP/1.0) or without "Origin" (the shell, curl,
// other programs) is not refused for it. The 403 carries "Vary" like every
// answer.
Service with_local_guard(uint16_t port, OriginPolicy origins, Service next);

// Answers every OPTIONS request itself: 200, empty body, the allow-origin
// header (below), "Access-Control-Allow-Methods: GET,POST,DELETE",
// "Access-Control-Allow-Headers: content-type,authorization",
// "Access-Control-Max-Age: 3600", "Vary", and on a path of the router its
// "Allow" (from `allow_for`). Other requests pass on; their answers get the
// allow-origin header and "Vary". The allow-origin header is "*" when any
// origin is allowed, else the request's "Origin" when it is in the list, else
// absent. CORS never changes a status.
using AllowLookup = std::function<std::optional<std::string>(std::string_view path)>;
Service with_cors(OriginPolicy origins, AllowLookup allow_for, Service next);

// One DEBUG event when a request starts (method, URI, HTTP version) and one
// when its answer is ready (latency in milliseconds, status); an ERROR event
// with the latency when the status is 500 or above. Never a header (so never
// the access key).
Service with_tracing(Service next);

// Passes only requests whose first "X-API-Key" header equals `key` exactly
// (tab and visible ASCII only, compared in constant time); any other gets 401
// with an empty body. The key is never logged.
Service with_api_key(std::string key, Service next);

// Waits at most `limit` for the inner service's answer; after that answers
// 408 with an empty body and no content type. The inner work is not
// abandoned: it runs on as a task of its own to its end (a restart cut after
// its stop would leave the service down), and its late answer is dropped.
Service with_timeout(std::chrono::milliseconds limit, Service next);

}  // namespace zorvane::api
