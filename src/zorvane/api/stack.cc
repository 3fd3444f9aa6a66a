// The layer stack: each layer is a call, in the order of layers.h. A request
// that nothing makes wait is answered by answer_now(), in plain calls; the
// others by answer(), one coroutine.
#include <boost/asio/this_coro.hpp>

#include <exception>

#include "zorvane/api/layers.h"
#include "zorvane/api/log_targets.h"
#include "zorvane/log/log.h"
#include "zorvane/runtime/errors.h"

namespace zorvane::api {
namespace {

// The target and text of a handler's failure, whichever kind of handler.

}  // namespace

LayerStack::LayerStack(LayerSettings settings, std::shared_ptr<const Router> router)
    : settings_(std::move(settings)), port_text_(std::to_string(settings_.port)), router_(std::move(router)) {}

std::chrono::milliseconds LayerStack::time_left(const http::Request& request) const {
  // The time-out counts from the head: what the body took is spent.
  std::chrono::milliseconds limit = settings_.request_timeout;
  if (request.body_wait_began != std::chrono::steady_clock::time_point{}) {
    limit -= std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                   request.body_wait_began);
  }
  return limit;
}

std::optional<http::Response> LayerStack::answer_now(http::Request& request) const {
  if (auto refused = refuse_foreign(port_text_, settings_.origins, request)) return refused;
  if (std::string_view(request.method) == "OPTIONS") {
    return preflight(settings_.origins, settings_.api_key.has_value(), *router_, request);
  }
  // Before anything is traced: a route whose handler may wait goes to answer().
  Router::Match match = router_->resolve(request);
  if (match.handler != nullptr && !match.handler->instant()) return std::nullopt;
  std::optional<RequestTrace> trace;
  if (settings_.tracing) trace.emplace(request);
  std::optional<http::Response> answered;
  if (settings_.api_key && !has_api_key(*settings_.api_key, request)) {
    answered.emplace(http::Response::empty(401));
  } else if (time_left(request) <= std::chrono::milliseconds::zero()) {
    answered.emplace(http::Response::empty(408));
  } else if (match.handler == nullptr) {
    answered.emplace(std::move(match.answer));
  } else {
    RouteRequest route{request, std::move(match.params)};
    try {
      answered.emplace(match.handler->answer_now(route));
    } catch (...) {
      log::error(kTimeoutTarget, "Request handler failed",
                 {{"error", runtime::exception_text(std::current_exception())}});
      answered.emplace(http::Response::empty(500));
    }
  }
  if (trace) trace->finish(answered->status);
  add_cors_headers(settings_.origins, request, *answered);
  return answered;
}

boost::asio::awaitable<http::Response> LayerStack::answer(http::Request& request) const {
  if (auto refused = refuse_foreign(port_text_, settings_.origins, request)) co_return std::move(*refused);
  if (std::string_view(request.method) == "OPTIONS") {
    co_return preflight(settings_.origins, settings_.api_key.has_value(), *router_, request);
  }
  std::optional<RequestTrace> trace;
  if (settings_.tracing) trace.emplace(request);
  std::optional<http::Response> answered;
  if (!settings_.api_key || has_api_key(*settings_.api_key, request)) {
    const std::chrono::milliseconds limit = time_left(request);
    if (limit <= std::chrono::milliseconds::zero()) {
      answered.emplace(http::Response::empty(408));
    } else {
      const auto executor = co_await boost::asio::this_coro::executor;
      TimedWork work = TimedWork::start(executor, router_, request);
      // The route's extra time comes on top (a stop may wait out a grace time).
      if (!work.ended()) co_await work.wait(work.limit(limit));
      answered.emplace(work.answer(request));
    }
  }
  http::Response response = answered ? std::move(*answered) : http::Response::empty(401);
  if (trace) trace->finish(response.status);
  add_cors_headers(settings_.origins, request, response);
  co_return response;
}

void LayerStack::add_answer_fields(const http::Request& request, http::Response& response) const {
  add_cors_headers(settings_.origins, request, response);
}

}  // namespace zorvane::api
