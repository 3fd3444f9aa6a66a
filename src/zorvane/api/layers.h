// The layers of the control API between the HTTP core and the router. A
// request passes them outermost first:
//
//   local guard → CORS → request tracing → access key → time-out → router
//
// Every request runs through all of them, so they are plain functions called
// from one place rather than coroutines wrapping each other. A request that
// the router answers itself (404, 405) or gives to an instant route handler
// (router.h), and one a layer answers (403, OPTIONS, 401), is answered by
// LayerStack::answer_now: plain calls, no coroutine, no time-out (nothing
// waits). Any other goes through LayerStack::answer, one coroutine, where
// the time-out starts a second one, the one that must be able to outlive
// the answer.
//
//   LayerStack stack(settings, router);
//   std::optional<http::Response> now = stack.answer_now(request);
//   http::Response answer = now ? std::move(*now) : co_await stack.answer(request);
//
// The body limit is no layer of its own: the server tells the HTTP core the
// largest body to read (ApiLimits::body_limit), and a longer one reaches the
// body extractors flagged as too large (extractors.h).
//
// Log targets: "zorvane::api::trace" for request tracing,
// "zorvane::api::timeout" for work that outlived its time-out.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zorvane/api/router.h"
#include "zorvane/http/message.h"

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

// Local guard. Refuses, with 403 and an empty body, what a web page could
// send through a browser without being one of ours:
//  - a "Host" that is not a loopback name (127.0.0.1, localhost, [::1]),
//    bare or with `port_text` (our port in decimal): a page of a DNS-rebound
//    name reading our answers;
//  - a request other than OPTIONS whose "Origin" is not allowed, when a list
//    is configured: a cross-site form POST needs no preflight;
//  - a request with more than one "Origin" field, whatever the list and the
//    method: a browser sends one, and the CORS layer and this check must not
//    judge different ones (the HTTP core refuses two "Host" fields alike).
// A request without "Host" (HTTP/1.0) or without "Origin" (the shell, curl,
// other programs) is not refused for it. The 403 carries "Vary" like every
// answer.
std::optional<http::Response> refuse_foreign(std::string_view port_text, const OriginPolicy& origins,
                                             const http::Request& request);

// CORS. Every OPTIONS request is answered by preflight(): 200, empty body,
// the allow-origin header (below), "Access-Control-Allow-Methods:
// GET,POST,DELETE", "Access-Control-Allow-Headers: content-type,authorization"
// (with ",x-api-key" added when `key_required`: a page must be able to send
// the key every request then needs), "Access-Control-Max-Age: 3600", "Vary",
// and on a path of the router its "Allow". Other requests pass on; add_cors_headers() gives their answers the
// allow-origin header and "Vary". The allow-origin header is "*" when any
// origin is allowed, else the request's "Origin" when it is in the list, else
// absent. CORS never changes a status.
http::Response preflight(const OriginPolicy& origins, bool key_required, const Router& router,
                         const http::Request& request);
void add_cors_headers(const OriginPolicy& origins, const http::Request& request, http::Response& response);

// Request tracing: one DEBUG event when a request starts (method, URI, HTTP
// version) and one when its answer is ready (latency in milliseconds,
// status); an ERROR event with the latency when the status is 500 or above.
// Never a header (so never the access key). Copies nothing and formats
// nothing while DEBUG is off.
class RequestTrace {
 public:
  explicit RequestTrace(const http::Request& request);
  void finish(unsigned status) const;

 private:
  std::chrono::steady_clock::time_point start_;
  bool debug_;
  std::string method_, uri_;
};

// Access key: true only when the first "X-API-Key" header equals `key`
// exactly (tab and visible ASCII only, compared in constant time). The stack
// answers any other request 401 with an empty body. The key is never logged.
bool has_api_key(std::string_view key, const http::Request& request);

// Time-out: the router's answer to one request, waited for at most a limit
// (the request time-out less what reading the body took: the HTTP core
// answers 408 itself to a body that does not come within it); after that
// 408 with an empty body and no content type. The work is not
// abandoned: it runs on to its end (a restart cut after its stop would leave
// the service down), its late answer is dropped and WARN "Request finished
// after its time-out" says so.
//
//   TimedWork work = TimedWork::start(executor, router, request);
//   if (!work.ended()) co_await work.wait(work.limit(request_timeout));
//   http::Response answer = work.answer(request);
//
// The limit is the request time-out plus the extra time its route was
// registered with (Router::add): the routes that stop a service allow the
// longest stop, so that a stop that succeeds is answered as one, not 408.
//
// start() runs the work on `executor` (the caller's own) inline, up to its
// first wait: work that needs no wait has ended when start() returns, and is
// answered without a timer or a task switch (a route known to need none is
// answered by LayerStack::answer_now, without the work's coroutine). The request
// moves into the work and answer() gives it back. After a time-out the
// caller gets a copy of what the outer layers read (method, target,
// headers); the body stays with the work. An exception escaping the handler
// gives 500 (ERROR "Request handler failed" with its text, unless it was a
// cancellation). After its first wait the work may go on on another thread
// than the caller's: what they share is behind a lock of its own.
class TimedWork {
 public:
  static TimedWork start(const boost::asio::any_io_executor& executor, const std::shared_ptr<const Router>& router,
                         http::Request& request);
  bool ended() const;
  // `request_timeout` plus the matched route's extra time (saturating).
  std::chrono::milliseconds limit(std::chrono::milliseconds request_timeout) const;
  // Completes when the work ends or `limit` has passed, whichever is first
  // (or when the awaiting coroutine is cancelled).
  boost::asio::awaitable<void> wait(std::chrono::milliseconds limit);
  // The work's answer, or 408 when it has not ended.
  http::Response answer(http::Request& request);

  enum class Outcome { Running, Answered, Failed, Aborted };
  struct State;

 private:
  explicit TimedWork(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

struct LayerSettings {
  uint16_t port = 0;  // what the Host check accepts
  OriginPolicy origins;
  std::optional<std::string> api_key;  // absent: no key check
  bool tracing = true;
  std::chrono::milliseconds request_timeout{std::chrono::seconds(30)};
};

// The whole stack over one router. Built once, then shared read-only by every
// request; answer() is safe from any thread.
class LayerStack {
 public:
  LayerStack(LayerSettings settings, std::shared_ptr<const Router> router);

  // The answer when no layer and no handler needs to wait for it; nothing
  // (and `request` untouched) when the route's handler may wait. Never
  // blocks.
  std::optional<http::Response> answer_now(http::Request& request) const;
  // The answer to any request.
  boost::asio::awaitable<http::Response> answer(http::Request& request) const;
  // What every answer of the stack carries, given to an answer the HTTP
  // core made itself to a request whose head it read (a body that did not
  // come in time, a refused framing): the allow-origin field and "Vary", so
  // that a page sees that answer rather than a network error.
  void add_answer_fields(const http::Request& request, http::Response& response) const;

 private:
  // What is left of the request time-out once the body has come.
  std::chrono::milliseconds time_left(const http::Request& request) const;

  LayerSettings settings_;
  std::string port_text_;
  std::shared_ptr<const Router> router_;
};

}  // namespace zorvane::api
