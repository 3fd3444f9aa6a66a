/*
 * Builds the table that ties each path and method to a handler, then loads it into a router.
 * Handlers written as plain functions are wrapped in closures that own a share of the
 * orchestrator, and the two probes reach it through one shared adapter. Nothing here calls the
 * orchestrator's running state while the table is built, so a null one still yields the full list.
 * Requests later run the closures, long after the building functions have returned.
 */
#include "zorvane/api/routes.h"

#include <utility>

#include "zorvane/api/handlers/manifest.h"
#include "zorvane/api/handlers/orchestrator.h"
#include "zorvane/api/handlers/service_control.h"
#include "zorvane/api/handlers/service_overrides.h"
#include "zorvane/orchestrator/orchestrator.h"
#include "zorvane/reconciler/loop/reconciler.h"

namespace zorvane::api {
namespace {

using Orchestrator = orchestrator::Orchestrator;
using HandlerFn = OrchestratorHandler;

// Adapts the orchestrator to what the probe handlers ask for. Its share keeps the orchestrator
// alive as long as a probe route exists. Construction accepts null, but each of the three queries
// dereferences the pointer.
class OrchestratorProbes final : public ProbeSource {
 public:
  explicit OrchestratorProbes(std::shared_ptr<Orchestrator> o) : o_(std::move(o)) {}
  boost::asio::awaitable<bool> orchestrator_running() override {
    bool running = co_await o_->is_running();
    co_return running;
  }
  bool reconciler_running() override { return o_->reconciler_running(); }
  boost::asio::awaitable<std::optional<Timestamp>> last_reconciliation_at() override {
    // Fetches the whole status and passes on only the time of the last pass.
    reconciler::ReconcilerStatus status = co_await o_->reconciler()->get_status();
    co_return status.last_reconciliation_at;
  }

 private:
  std::shared_ptr<Orchestrator> o_;
};

// Both values are captured by copy, because the reference passed in is gone by the time a request
// arrives. The closure returns what fn returns, and RouteHandler takes its kind, waiting or
// instant, from that type.
RouteHandler bind(const std::shared_ptr<Orchestrator>& orchestrator, HandlerFn fn) {
  return [orchestrator, fn](RouteRequest& request) { return fn(orchestrator, request); };
}

}  // namespace

std::shared_ptr<ProbeSource> orchestrator_probes(std::shared_ptr<Orchestrator> orchestrator) {
  return std::make_shared<OrchestratorProbes>(std::move(orchestrator));
}

std::vector<RouteEntry> route_table(std::shared_ptr<Orchestrator> orchestrator, DocumentationRoutes documentation) {
  // Copied, not moved: the rows below still need the orchestrator.
  std::shared_ptr<ProbeSource> probes = orchestrator_probes(orchestrator);
  const auto& o = orchestrator;
  // The routes that stop services may take the longest stop beyond the
  // request time-out.
  const orchestrator::StopAllowance stops =
      Orchestrator::stop_allowance(orchestrator ? &orchestrator->config() : nullptr);
  // Row order shapes the "Allow" lists but not the choice between "overrides" and ":name", since
  // the router prefers fixed segments wherever they stand. Rows without a fourth value get no
  // extra time; a new route that stops services must name its allowance here, or it is held to the
  // plain request time-out.
  return {
      {"GET", "/livez", [probes](RouteRequest&) { return livez(*probes); }},
      {"GET", "/readyz", [probes](RouteRequest&) { return readyz(*probes); }},
      {"GET", "/api/docs", std::move(documentation.docs)},
      {"GET", "/api/openapi.json", std::move(documentation.openapi_json)},
      {"GET", "/api/manifest", bind(o, handlers::get_manifest)},
      {"POST", "/api/manifest", bind(o, handlers::set_manifest)},
      {"GET", "/api/manifest/history", bind(o, handlers::list_manifests)},
      {"POST", "/api/manifest/file", bind(o, handlers::set_manifest_from_file)},
      {"POST", "/api/manifest/url", bind(o, handlers::set_manifest_from_url)},
      {"POST", "/api/manifest/refresh", bind(o, handlers::refresh_manifest)},
      {"GET", "/api/services/overrides", bind(o, handlers::get_service_overrides)},
      {"POST", "/api/services/overrides", bind(o, handlers::set_service_overrides)},
      {"DELETE", "/api/services/overrides", bind(o, handlers::clear_service_overrides)},
      {"GET", "/api/services", bind(o, handlers::list_services)},
      {"GET", "/api/services/:name", bind(o, handlers::get_service)},
      {"POST", "/api/services/:name/start", bind(o, handlers::start_service)},
      {"POST", "/api/services/:name/stop", bind(o, handlers::stop_service), stops.service},
      {"POST", "/api/services/:name/restart", bind(o, handlers::restart_service), stops.service},
      {"POST", "/api/services/:name/healthcheck", bind(o, handlers::check_service_health)},
      {"GET", "/api/services/:name/logs", bind(o, handlers::list_service_logs)},
      {"GET", "/api/orchestrator/status", bind(o, handlers::get_orchestrator_status)},
      {"POST", "/api/orchestrator/start", bind(o, handlers::start_orchestrator)},
      {"POST", "/api/orchestrator/stop", bind(o, handlers::stop_orchestrator), stops.orchestrator},
      {"POST", "/api/orchestrator/restart", bind(o, handlers::restart_orchestrator), stops.orchestrator},
      {"POST", "/api/orchestrator/reset_database", bind(o, handlers::reset_database)},
      {"POST", "/api/orchestrator/reset_cache", bind(o, handlers::reset_cache)},
      {"POST", "/api/orchestrator/reset_data", bind(o, handlers::reset_data)},
  };
}

// Uses up both arguments; the router's closures hold the shares from then on.
Router create_router(std::shared_ptr<Orchestrator> orchestrator, DocumentationRoutes documentation) {
  Router router;
  // The loop keeps the temporary table alive until it ends, and the non-const reference lets each
  // handler be moved out.
  for (RouteEntry& entry : route_table(std::move(orchestrator), std::move(documentation))) {
    // Router::add does not check for an empty handler. Skipping it here makes a documentation path
    // that was not given a 404 instead of a route that throws when called.
    if (entry.handler) router.add(entry.method, entry.path, std::move(entry.handler), entry.extra_time);
  }
  return router;
}

}  // namespace zorvane::api
