/*
 * Builds the OpenAPI document anew on each call. ApiDoc::openapi() first collects the schemas of
 * the declared types, then goes through the operation table, where each operation is written under
 * its path and method and adds the schemas it needs to the same list. Paths and schemas pass
 * through std::map, which sorts the keys and keeps one entry per name, before object_of() moves
 * them into JSON objects. The schema map is filled after the loop because the list is complete
 * only then.
 */
#include "zorvane/api/openapi/document.h"

#include <cctype>
#include <map>
#include <string>

#include "zorvane/api/openapi/model_schemas.h"
#include "zorvane/api/openapi/operations.h"
#include "zorvane/manifest/manifest_schemas.h"
#include "zorvane/orchestrator/orchestrator_schemas.h"
#include "zorvane/reconciler/state/state_schemas.h"

namespace zorvane::api {
using manifest::HealthCheckConfig;
using manifest::Manifest;
using manifest::MergeStrategy;
using manifest::ResourceConfig;
using manifest::RestartConfig;
using manifest::Service;
using manifest::ServiceOverride;
using manifest::ServiceOverrides;
using manifest::ServiceVariant;

namespace {

using schema::Json;
using schema::SchemaList;

// The fold over the comma operator appends the types one after another, from left to right, all to
// the same list.
template <class... T>
void declare(SchemaList& list) {
  (schema::append_with_list<T>(list), ...);
}

// The declared body and record types, each with what it refers to.
void declared_types(SchemaList& list) {
  namespace r = reconciler;
  namespace o = orchestrator;
  // A type stands here even when no operation refers to it, as with SetManifestRequest; leaving it
  // out could drop its schema from the document.
  declare<ErrorResponse, r::LogEntry, r::LogSource, openapi::SetManifestRequest, SetManifestFromFileRequest,
          SetManifestFromUrlRequest, o::OrchestratorStatus, o::OrchestratorStatusEnum, r::ReconcilerStatus,
          r::ReconcilerStatusEnum, Manifest, Service, ServiceVariant, HealthCheckConfig, ResourceConfig, RestartConfig,
          r::ServiceInstance, r::ServiceStatus, r::ServiceState, r::HealthInfo, r::HealthStatus, r::RestartInfo,
          ServiceOverrides, ServiceOverride, MergeStrategy>(list);
}

std::string lower(std::string text) {
  // The cast to unsigned char is needed because std::tolower is undefined for negative values
  // other than EOF, which a plain char can hold.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

Json tag(const char* name, const char* description) { return Json{{"name", name}, {"description", description}}; }

Json server(const char* url, const char* description) { return Json{{"url", url}, {"description", description}}; }

// Moves the values out, so the map passed in must not be read for them afterwards. The object
// takes its keys in the map's order, which for std::map is ascending.
template <class Map>
Json object_of(Map&& map) {
  Json out = Json::object();
  for (auto& [key, value] : map) out[key] = std::move(value);
  return out;
}

// The router's answers to requests no operation takes, with empty bodies.
Json router_answers() {
  Json not_found{{"description",
                  "The answer to a path that is not listed here (a trailing slash makes another path), other than "
                  "GET /api/docs and GET /api/openapi.json"}};
  Json allow{{"description", "The path's methods in their order, HEAD right after GET, joined by commas"},
             {"required", true},
             {"schema", Json{{"type", "string"}}}};
  Json not_allowed{{"description", "The answer to a listed path with a method it does not list (OPTIONS, a CORS "
                                   "preflight, and HEAD on a GET path are answered)"},
                   {"headers", Json{{"Allow", std::move(allow)}}}};
  // The names are written in ascending order by hand, since this object does not go through a
  // std::map.
  return Json{{"MethodNotAllowed", std::move(not_allowed)}, {"NotFound", std::move(not_found)}};
}

}  // namespace

Json ApiDoc::openapi() {
  std::map<std::string, Json> paths;
  SchemaList collected;
  declared_types(collected);
  for (const auto& operation : openapi::documented_operations()) {
    Json& item = paths[operation.path];
    // operator[] leaves a null value for a path seen for the first time. A later operation on the
    // same path finds the object and adds to it, as "post" joins "get" under "/api/manifest".
    if (item.is_null()) item = Json::object();
    // Path items name their methods in lower case, so "GET" is stored as "get". Methods keep the
    // order of the operation table; they are not sorted.
    item[lower(operation.method)] = operation.to_json();
    operation.collect_schemas(collected);
  }
  std::map<std::string, Json> schemas;
  // A name collected more than once ends up as one entry, the last one written.
  for (auto& [name, value] : collected) schemas[name] = std::move(value);

  Json doc = Json::object();
  // The members appear in the order they are assigned here, so moving a line changes the bytes of
  // the document.
  doc["openapi"] = "3.1.0";
  doc["info"] = Json{{"title", "Zorvane API"},
                     {"description", "prevention-first service orchestrator API"},
                     {"version", "0.1.0"}};
  doc["servers"] = Json::array({server("http://127.0.0.1:7333", "The agent's control API on this machine")});
  doc["paths"] = object_of(paths);
  doc["components"] = Json{{"schemas", object_of(schemas)}, {"responses", router_answers()}};
  doc["tags"] = Json::array({
      tag("health", "Health check endpoints - liveness and readiness probes"),
      tag("Manifest", "Manifest management operations - configure service definitions"),
      tag("Service Overrides", "Service overrides management - device-specific overrides"),
      tag("Service Control", "Service control operations - start, stop, restart, and monitor services"),
      tag("Orchestrator", "Orchestrator control - manage the orchestrator process and data"),
  });
  return doc;
}

}  // namespace zorvane::api
