// The layer stack as one coroutine: each layer is a call, in the order of
// layers.h.
#include <boost/asio/this_coro.hpp>

#include "zorvane/api/layers.h"

namespace zorvane::api {

LayerStack::LayerStack(LayerSettings settings, std::shared_ptr<const Router> router)
    : settings_(std::move(settings)), port_text_(std::to_string(settings_.port)), router_(std::move(router)) {}

boost::asio::awaitable<http::Response> LayerStack::answer(http::Request& request) const {
  if (auto refused = refuse_foreign(port_text_, settings_.origins, request)) co_return std::move(*refused);
  if (std::string_view(request.method) == "OPTIONS") {
    co_return preflight(settings_.origins, settings_.api_key.has_value(), *router_, request);
  }
  std::optional<RequestTrace> trace;
  if (settings_.tracing) trace.emplace(request);
  std::optional<http::Response> answered;
  if (!settings_.api_key || has_api_key(*settings_.api_key, request)) {
    // The time-out counts from the head: what the body took is spent.
    std::chrono::milliseconds limit = settings_.request_timeout;
    if (request.body_wait_began != std::chrono::steady_clock::time_point{}) {
      limit -= std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                     request.body_wait_began);
    }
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
