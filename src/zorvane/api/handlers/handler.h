// What every route handler of the orchestrator's routes shares: it takes the
// shared orchestrator handle (the router's state, one share per handler)
// and the request, and answers. Handlers keep no state and take no lock of
// their own; the orchestrator's operations serialise what they must.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>

#include "zorvane/api/router.h"
#include "zorvane/http/message.h"

namespace zorvane::orchestrator {
class Orchestrator;
}

namespace zorvane::api {

using OrchestratorHandle = std::shared_ptr<orchestrator::Orchestrator>;
using OrchestratorHandler = boost::asio::awaitable<http::Response> (*)(OrchestratorHandle, RouteRequest&);

}  // namespace zorvane::api
