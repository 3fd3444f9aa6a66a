// The orchestrator routes: its status document, start, stop, restart and the
// three resets. None reads the request (a body is ignored).
//
//   GET  /api/orchestrator/status          200 OrchestratorStatus (never fails)
//   POST /api/orchestrator/start|stop|restart
//                                          204 | 500 "Failed to {start|stop|restart} orchestrator: {e}"
//   POST /api/orchestrator/reset_database|reset_cache|reset_data
//                                          204 | 409 when the error text holds the reset's guard text
//                                          ("Cannot reset {database|cache|data} while orchestrator is
//                                          running"), else 500; "Failed to reset {what}: {e}"
#pragma once

#include "zorvane/api/handlers/handler.h"

namespace zorvane::api::handlers {

boost::asio::awaitable<http::Response> get_orchestrator_status(OrchestratorHandle orchestrator, RouteRequest& request);
boost::asio::awaitable<http::Response> start_orchestrator(OrchestratorHandle orchestrator, RouteRequest& request);
boost::asio::awaitable<http::Response> stop_orchestrator(OrchestratorHandle orchestrator, RouteRequest& request);
boost::asio::awaitable<http::Response> restart_orchestrator(OrchestratorHandle orchestrator, RouteRequest& request);
boost::asio::awaitable<http::Response> reset_database(OrchestratorHandle orchestrator, RouteRequest& request);
boost::asio::awaitable<http::Response> reset_cache(OrchestratorHandle orchestrator, RouteRequest& request);
boost::asio::awaitable<http::Response> reset_data(OrchestratorHandle orchestrator, RouteRequest& request);

}  // namespace zorvane::api::handlers
