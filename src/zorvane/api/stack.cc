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
    const auto executor = co_await boost::asio::this_coro::executor;
    TimedWork work = TimedWork::start(executor, router_, request);
    if (!work.ended()) co_await work.wait(settings_.request_timeout);
    answered.emplace(work.answer(request));
  }
  http::Response response = answered ? std::move(*answered) : http::Response::empty(401);
  if (trace) trace->finish(response.status);
  add_cors_headers(settings_.origins, request, response);
  co_return response;
}

}  // namespace zorvane::api
