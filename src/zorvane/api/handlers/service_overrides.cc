/*
 * Serves the stored service overrides, with one awaited orchestrator call per request. The
 * handlers keep nothing themselves: a failed call becomes a 500 carrying the error's text. Only
 * the replacing handler reads its request, and it does so before it waits.
 */
#include "zorvane/api/handlers/service_overrides.h"

#include <optional>
#include <utility>

#include "zorvane/api/extractors.h"
#include "zorvane/api/models.h"
#include "zorvane/manifest/service_overrides.h"
#include "zorvane/orchestrator/orchestrator.h"

namespace zorvane::api::handlers {

using manifest::read_service_overrides;
using manifest::ServiceOverrides;

boost::asio::awaitable<http::Response> get_service_overrides(OrchestratorHandle orchestrator, RouteRequest&) {
  Result<std::optional<ServiceOverrides>> stored = co_await orchestrator->get_service_overrides();
  if (!stored) co_return error_response(500, "Failed to get service overrides: " + stored.error().to_string());
  // A successful read can still hold nothing, which is a 404 and not a failure. The error check
  // must come first, since a failed result has no value to look into.
  if (!stored.value()) co_return error_response(404, "No service overrides found");
  co_return json_response(200, to_json(*stored.value()));
}

boost::asio::awaitable<http::Response> set_service_overrides(OrchestratorHandle orchestrator, RouteRequest& request) {
  auto body = JsonBody<ServiceOverrides>::extract(request.http, read_service_overrides);
  // Returning here leaves the stored overrides as they were, because the orchestrator is called
  // only with a fully parsed body.
  if (!body.ok()) co_return std::move(body.rejection());
  ServiceOverrides overrides = std::move(body.value());
  Result<void> done = co_await orchestrator->set_service_overrides(std::move(overrides));
  if (!done) co_return error_response(500, "Failed to set service overrides: " + done.error().to_string());
  co_return http::Response::empty(204);
}

boost::asio::awaitable<http::Response> clear_service_overrides(OrchestratorHandle orchestrator, RouteRequest&) {
  Result<void> done = co_await orchestrator->clear_service_overrides();
  if (!done) co_return error_response(500, "Failed to clear service overrides: " + done.error().to_string());
  co_return http::Response::empty(204);
}

}  // namespace zorvane::api::handlers
