// The shape every layer of the control API shares: a service answers one
// request and may suspend. A layer is a function that takes the next service
// and gives one that wraps it, so the stack reads as the order of wrapping:
//
//   Service app = make_service(router);          // innermost
//   app = with_timeout(30s, std::move(app));
//   app = with_api_key("k", std::move(app));
//   app = with_cors(policy, allow, std::move(app));  // outermost
//
// Services are held by shared pointer: a layer keeps its inner service alive
// for as long as any request it started is still running, including work a
// time-out left running in the background.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>

#include "zorvane/utils/http/message.h"

namespace zorvane::api {

using ServiceFn = std::function<boost::asio::awaitable<http::Response>(http::Request&)>;
using Service = std::shared_ptr<const ServiceFn>;

inline Service make_service(ServiceFn fn) { return std::make_shared<const ServiceFn>(std::move(fn)); }

}  // namespace zorvane::api
