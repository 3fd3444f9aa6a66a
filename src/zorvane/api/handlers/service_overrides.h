// The override routes on /api/services/overrides: read, replace and remove
// the stored per-device service overrides.
//
//   GET     200 the stored ServiceOverrides | 404 "No service overrides found"
//           | 500 "Failed to get service overrides: {e}"
//   POST    body read by the plain JSON reader (JsonBody: plain-text 415/400/422/413 rejections,
//           the orchestrator not called); 204 | 500 "Failed to set service overrides: {e}"
//   DELETE  204 (also when nothing was stored) | 500 "Failed to clear service overrides: {e}"
#pragma once

#include "zorvane/api/handlers/handler.h"

namespace zorvane::api::handlers {

boost::asio::awaitable<http::Response> get_service_overrides(OrchestratorHandle orchestrator, RouteRequest& request);
boost::asio::awaitable<http::Response> set_service_overrides(OrchestratorHandle orchestrator, RouteRequest& request);
boost::asio::awaitable<http::Response> clear_service_overrides(OrchestratorHandle orchestrator,
                                                               RouteRequest& request);

}  // namespace zorvane::api::handlers
