// The control API's route table: the one place where paths and methods are
// bound to their handlers, in registration order (which is the order of the
// "Allow" lists). Other code that must know every route (the OpenAPI
// document's completeness check) reads route_table() instead of a copy.
//
//   GET    /livez, /readyz                            probes over the orchestrator
//   GET    /api/docs, /api/openapi.json               the documentation routes, when given
//   GET    /api/manifest, POST /api/manifest, GET /api/manifest/history,
//   POST   /api/manifest/file, /api/manifest/url, /api/manifest/refresh
//   GET|POST|DELETE /api/services/overrides
//   GET    /api/services, /api/services/:name, /api/services/:name/logs
//   POST   /api/services/:name/{start,stop,restart,healthcheck}
//   GET    /api/orchestrator/status
//   POST   /api/orchestrator/{start,stop,restart,reset_database,reset_cache,reset_data}
//
// Every handler holds a share of the orchestrator handle; handlers keep no
// state and take no lock of their own.
#pragma once

#include <chrono>
#include <memory>
#include <string_view>
#include <vector>

#include "zorvane/api/handlers/probes.h"
#include "zorvane/api/router.h"

namespace zorvane::orchestrator {
class Orchestrator;
}

namespace zorvane::api {

struct RouteEntry {
  std::string_view method;
  std::string_view path;  // router syntax: ":name" for a parameter
  // Empty for a documentation route that was not given: the entry is listed
  // but create_router registers nothing for it.
  RouteHandler handler;
  // What the handler may take beyond the request time-out (Router::add):
  // the longest stop for the routes that stop services, else nothing.
  std::chrono::milliseconds extra_time{0};
};

// The handlers of GET /api/docs and GET /api/openapi.json, built by the
// documentation module.
struct DocumentationRoutes {
  RouteHandler docs;
  RouteHandler openapi_json;
};

// Every route, in registration order. With a null orchestrator the methods
// and paths are still listed (for readers of the table); the handlers must
// then not be called.
std::vector<RouteEntry> route_table(std::shared_ptr<orchestrator::Orchestrator> orchestrator,
                                    DocumentationRoutes documentation = {});

// The router of route_table() (entries without a handler left out).
Router create_router(std::shared_ptr<orchestrator::Orchestrator> orchestrator,
                     DocumentationRoutes documentation = {});

// What the probes read of the orchestrator: its own running check, the
// reconciler's (which detects a hung loop) and the start of the last pass.
std::shared_ptr<ProbeSource> orchestrator_probes(std::shared_ptr<orchestrator::Orchestrator> orchestrator);

}  // namespace zorvane::api
