// The service routes: the list, one service, start, stop, restart, the
// manual health check and the logs of one service.
//
//   GET  /api/services                     200 {"data":[ServiceInstance...],"total":N}, paged by
//                                          "limit"/"offset" (total counts every service)
//   GET  /api/services/:name               200 ServiceInstance | 404 | 500
//   POST /api/services/:name/start|stop|restart
//                                          204 | 404 | 409 | 422 | 500 (see operation_failure)
//   POST /api/services/:name/healthcheck   200 HealthInfo (an unhealthy probe included) | 404 | 422 | 500
//   GET  /api/services/:name/logs          200 {"data":[LogEntry...],"total":N}, "lines" passed on | 404 | 500
//
// The status of a failed operation follows words of the error's display
// text, searched case-sensitively in the whole text, the service name
// included: a service whose name holds "state" gets 409 for every failure.
// Handlers keep no state and take no lock; a malformed query is refused with
// 400 and a plain-text reason before the orchestrator is asked.
#pragma once

#include <string>
#include <string_view>

#include "zorvane/api/handlers/handler.h"
#include "zorvane/error.h"

namespace zorvane::api {

// A refused operation: its status and the text of its ErrorResponse.
struct Failure {
  unsigned status = 500;
  std::string error;

  bool operator==(const Failure&) const = default;
};

// One of the three service operations, as its refusals name it.
struct ServiceAction {
  std::string_view verb;        // "start", "stop", "restart"
  std::string_view participle;  // "started", "stopped", "restarted"
};
inline constexpr ServiceAction kStartAction{"start", "started"};
inline constexpr ServiceAction kStopAction{"stop", "stopped"};
inline constexpr ServiceAction kRestartAction{"restart", "restarted"};

// A failed start, stop or restart of service `name`, the first matching rule
// deciding:
//   text has "already", "state" or "transition"        409 "Service '{name}' cannot be {participle}: {e}"
//   text has "No manifest", "not found", "not configured" 422 (the same text)
//   otherwise                                           422 "Failed to {verb} service '{name}': {e}"
Failure operation_failure(std::string_view name, const ServiceAction& action, const ZorvaneError& e);
// A failed health check: 422 "Service '{name}' is not running" when the text
// has "not running", else 422 "Health check failed for service '{name}': {e}".
Failure health_check_failure(std::string_view name, const ZorvaneError& e);
// A failed log read: 404 when the text has "not found" or "No manifest",
// else 500; "Failed to get logs for service '{name}': {e}".
Failure logs_failure(std::string_view name, const ZorvaneError& e);

namespace handlers {

boost::asio::awaitable<http::Response> list_services(OrchestratorHandle orchestrator, RouteRequest& request);
boost::asio::awaitable<http::Response> get_service(OrchestratorHandle orchestrator, RouteRequest& request);
boost::asio::awaitable<http::Response> start_service(OrchestratorHandle orchestrator, RouteRequest& request);
boost::asio::awaitable<http::Response> stop_service(OrchestratorHandle orchestrator, RouteRequest& request);
boost::asio::awaitable<http::Response> restart_service(OrchestratorHandle orchestrator, RouteRequest& request);
boost::asio::awaitable<http::Response> check_service_health(OrchestratorHandle orchestrator, RouteRequest& request);
boost::asio::awaitable<http::Response> list_service_logs(OrchestratorHandle orchestrator, RouteRequest& request);

}  // namespace handlers
}  // namespace zorvane::api
