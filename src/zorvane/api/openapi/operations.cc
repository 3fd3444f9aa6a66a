/*
 * Holds the table of documented control API operations and builds it once, on first use. Small
 * helpers make responses of one content kind each (empty, JSON or plain text), and one function
 * per area assembles its operations with the handler's own answers. build() then runs every
 * operation through add_server_answers(), which adds what the layers and the HTTP server can
 * answer. That step has to come last, because it looks at the statuses already declared to decide
 * whether to add a 408 and whether to extend or create the 400.
 */
#include "zorvane/api/openapi/operations.h"

#include <algorithm>
#include <string>
#include <string_view>

#include "zorvane/manifest/manifest_schemas.h"
#include "zorvane/orchestrator/orchestrator_schemas.h"
#include "zorvane/reconciler/state/state_schemas.h"

namespace zorvane::api::openapi {
using manifest::Manifest;
using manifest::ServiceOverrides;

namespace {

using reconciler::HealthInfo;
using reconciler::LogEntry;
using reconciler::ServiceInstance;

// With no body and plain_text left false, to_json() writes a description and no "content".
ResponseDoc bare(unsigned status, const char* description) { return {status, description, std::nullopt}; }

template <class T>
ResponseDoc with(unsigned status, const char* description) {
  // body<T>() supplies both the reference name and the collector, so a response naming T also
  // brings T's component into the document.
  return {status, description, body<T>()};
}

ResponseDoc error(unsigned status, const char* description) { return with<ErrorResponse>(status, description); }

ResponseDoc internal_error() { return error(500, "Internal server error"); }

ResponseDoc text(unsigned status, const char* description) { return {status, description, std::nullopt, true}; }

// The refusal of a path parameter that is not UTF-8 once decoded (the router's own).
ResponseDoc bad_name() { return text(400, "Invalid path parameter: not valid UTF-8 once decoded"); }

// The refusal of a body whose content type is not JSON, by the manifest body reader.
ResponseDoc not_json() { return error(415, "Content-Type header is required for JSON requests"); }

// The request time-out: the body must arrive within it, and the answer is
// given within it (plus the extra time of a route that stops services).
constexpr const char* kBodyTimeOut = "The request body did not arrive within the 30-second request time-out (nothing "
                                     "was done)";
// The joined text is a temporary, which lives until bare() has copied it into the response's own
// string. answer_time is spliced in after "no answer within", so callers pass a noun phrase.
ResponseDoc timed_out(const std::string& answer_time) {
  return bare(408, (std::string(kBodyTimeOut) + ", or no answer within " + answer_time +
                    ": the work goes on, its outcome is not reported")
                       .c_str());
}

// What the HTTP server answers before any handler: a plain-text reason, and
// the connection closes.
constexpr const char* kRefusedHead =
    "the request refused before any handler: a malformed head or body, a request target or Host that is not "
    "valid, or a Transfer-Encoding that does not end in chunked or stands beside Content-Length or on HTTP/1.0 "
    "(plain text; the connection closes)";

// What the server answers for every operation besides the handler: the key
// check, the local guard and the request time-out with empty bodies, and
// the HTTP server's refusals of a request it does not read (400, 431, 501,
// plain text). A 400 of the handler's own keeps its description and body
// and gains the server's plain-text one.
void add_server_answers(OperationDoc& d) {
  // Pushed without a lookup, as is the 403, because no operation in this table declares either
  // status itself. One that did would end up with two entries, and to_json() would keep the later
  // one.
  d.responses.push_back(bare(401, "Missing or wrong X-API-Key (only when the agent requires a key)"));
  d.responses.push_back(bare(403, "Host is not a loopback name, or Origin is not an allowed one"));
  // Searches the responses as they stand at each call and returns the first match. The iterator it
  // gives is good only until the next push_back, which may move the elements.
  const auto with_status = [&d](unsigned status) {
    return std::find_if(d.responses.begin(), d.responses.end(), [status](const ResponseDoc& r) {
      return r.status == status;
    });
  };
  // Routes that stop services have already pushed a 408 with their longer time. A second one here
  // would come later in the list and replace it in the JSON.
  if (with_status(408) == d.responses.end()) d.responses.push_back(timed_out("the 30-second request time-out"));
  // Looked up after the 408 push, which could have invalidated the iterator, and last used before
  // the 431 is pushed.
  const auto own = with_status(400);
  if (own == d.responses.end()) {
    std::string description = kRefusedHead;
    // kRefusedHead starts in lower case so that it can follow "; or " below; standing alone it
    // needs the capital.
    description[0] = 'T';
    d.responses.push_back(text(400, description.c_str()));
  } else {
    // Merged into the existing entry because a status can appear once in the document. For
    // set_manifest the text becomes "Invalid manifest format or validation failed; or the request
    // refused before any handler: ...", and its 400 then offers the ErrorResponse JSON as well as
    // plain text.
    own->description += "; or " + std::string(kRefusedHead);
    own->plain_text = true;
  }
  d.responses.push_back(text(431, "Request header fields larger than 16 KiB (the connection closes)"));
  d.responses.push_back(
      text(501, "A Transfer-Encoding coding other than chunked, which the server does not decode (the connection "
                "closes)"));
}

// Sets the five texts every operation has and leaves description, parameters, request body and
// responses empty for the caller. The strings are copied, so passing c_str() of a local is fine.
OperationDoc op(const char* method, const char* path, const char* id, const char* tag, const char* summary) {
  OperationDoc d;
  d.method = method;
  d.path = path;
  d.operation_id = id;
  d.tag = tag;
  d.summary = summary;
  return d;
}

// These strings go into "tags" exactly as written, so changing one changes the published document.
constexpr const char* kHealth = "health";
constexpr const char* kManifest = "Manifest";
constexpr const char* kOverrides = "Service Overrides";
constexpr const char* kControl = "Service Control";
constexpr const char* kOrchestrator = "Orchestrator";

std::vector<OperationDoc> probes() {
  OperationDoc livez = op("GET", "/livez", "livez", kHealth, "Liveness probe endpoint");
  livez.description = schema::lines({
      "Indicates whether the application is alive and running.",
      "This endpoint checks:",
      "1. Reconciliation task exists and hasn't finished",
      "2. Heartbeat is recent (loop is actively running, not hung/deadlocked)",
      "",
      "This detects \"zombie state\" where the process is alive but reconciliation",
      "is deadlocked/hung. If this endpoint fails, the container should be restarted.",
      "",
      "Returns:",
      "- 200 OK: Application is alive and reconciliation loop is healthy",
      "- 503 Service Unavailable: Application is not alive or loop is hung",
  });
  // With the server's answers added, livez ends up with 200, 400, 401, 403, 408, 431, 501 and 503.
  // Its 400 is wholly the server's, as the probe declares none.
  livez.responses = {text(200, "Application is alive and reconciliation loop is healthy"),
                     text(503, "Application is not alive or reconciliation loop is hung")};

  OperationDoc readyz = op("GET", "/readyz", "readyz", kHealth, "Readiness probe endpoint");
  readyz.description = schema::lines({
      "Indicates whether the application is ready to serve traffic.",
      "This endpoint should verify that all dependencies are available and",
      "the application can handle requests successfully.",
      "",
      "Returns:",
      "- 200 OK: Application is ready to serve traffic",
      "- 503 Service Unavailable: Application is not ready",
  });
  readyz.responses = {text(200, "Application is ready to serve traffic"), text(503, "Application is not ready")};
  return {livez, readyz};
}

std::vector<OperationDoc> manifest_operations() {
  OperationDoc get = op("GET", "/api/manifest", "get_manifest", kManifest,
                        "Get the resolved manifest for current platform");
  get.responses = {with<Manifest>(200, "Current resolved manifest"), error(404, "No manifest available"),
                   internal_error()};

  OperationDoc set = op("POST", "/api/manifest", "set_manifest", kManifest, "Set manifest from JSON payload");
  // Refers to the bare Manifest. No operation in this table uses the SetManifestRequest wrapper,
  // so collecting from the operations does not bring that component in.
  set.request_body = body<Manifest>();
  set.responses = {with<Manifest>(200, "Manifest updated successfully"),
                   with<Manifest>(201, "Manifest applied; no manifest of its version was in the history"),
                   error(400, "Invalid manifest format or validation failed"), not_json()};

  OperationDoc history =
      op("GET", "/api/manifest/history", "list_manifests", kManifest, "List all manifests in history");
  // Collecting this response appends the wrapper, then Manifest, then whatever Manifest refers to,
  // because the wrapper's list recurses into its item type.
  history.responses = {with<PaginatedResponse<Manifest>>(200, "List of manifests"), internal_error()};

  OperationDoc file = op("POST", "/api/manifest/file", "set_manifest_from_file", kManifest,
                         "Load manifest from a file path");
  file.request_body = body<SetManifestFromFileRequest>();
  file.responses = {with<Manifest>(200, "Manifest loaded successfully from file"),
                    error(400, "File not found or invalid manifest"), not_json()};

  OperationDoc url =
      op("POST", "/api/manifest/url", "set_manifest_from_url", kManifest, "Load manifest from a URL");
  url.request_body = body<SetManifestFromUrlRequest>();
  url.responses = {with<Manifest>(200, "Manifest loaded successfully from URL"),
                   error(400, "Failed to fetch URL or invalid manifest"), not_json()};

  OperationDoc refresh = op("POST", "/api/manifest/refresh", "refresh_manifest", kManifest,
                            "Refresh manifest from its original source (file or URL)");
  // The request carries no body, so there is no 415 and no 400 of the handler's own;
  // add_server_answers() supplies the server's plain 400.
  refresh.responses = {with<Manifest>(200, "Manifest refreshed successfully"),
                       error(500, "Failed to refresh manifest or no source configured")};
  return {get, set, history, file, url, refresh};
}

// Errors come in two formats here: the 404 and the 500s are ErrorResponse JSON, while the refusals
// of the POST body are plain text. That is why the POST spells out its own 415 instead of using
// not_json(), which declares a JSON body.
std::vector<OperationDoc> override_operations() {
  OperationDoc get = op("GET", "/api/services/overrides", "get_service_overrides", kOverrides,
                        "Get current service overrides");
  get.responses = {with<ServiceOverrides>(200, "Service overrides retrieved successfully"),
                   error(404, "No service overrides found"), internal_error()};

  OperationDoc set =
      op("POST", "/api/services/overrides", "set_service_overrides", kOverrides, "Set service overrides");
  // The same type as the GET's 200, so both refer to one component.
  set.request_body = body<ServiceOverrides>();
  // The plain JSON reader answers its refusals in plain text.
  set.responses = {bare(204, "Service overrides set successfully"),
                   text(400, "Invalid service overrides: the body is not JSON"),
                   text(413, "Invalid service overrides: the body is larger than 10 MiB"),
                   text(415, "Invalid service overrides: the content type is not JSON"),
                   text(422, "Invalid service overrides: the JSON does not fit"), internal_error()};

  OperationDoc clear =
      op("DELETE", "/api/services/overrides", "clear_service_overrides", kOverrides, "Clear service overrides");
  clear.responses = {bare(204, "Service overrides cleared successfully"), internal_error()};
  return {get, set, clear};
}

// start, stop and restart: 204, 400 (the name), 404, 409, 422 and 500.
OperationDoc service_action(const char* verb, const char* summary, const char* done, const char* refused) {
  // The verb forms both the path and the id: "stop" gives "/api/services/{name}/stop" and
  // "stop_service". The path is written with braces already, as the document wants it, and is not
  // passed through document_path().
  const std::string path = std::string("/api/services/{name}/") + verb;
  const std::string id = std::string(verb) + "_service";
  OperationDoc d = op("POST", path.c_str(), id.c_str(), kControl, summary);
  d.parameters = {path_parameter("name", "Service name to " + std::string(verb))};
  d.responses = {bare(204, done), bad_name(), error(404, "Service not found"), error(409, "Service state conflict"),
                 error(422, refused), internal_error()};
  // A stop may wait out the service's grace time and more before it is answered.
  if (std::string_view(verb) != "start") {
    // Has to be in the list before add_server_answers() runs, whose check for a 408 then leaves
    // out the general one. "stop" and "restart" get it; "start" keeps the plain 30-second text.
    d.responses.push_back(timed_out(
        "the 30-second request time-out plus the longest stop of the service (its grace time, at most the forced "
        "shutdown time-out, then 10 s for it to end after SIGKILL and 5 s for its port)"));
  }
  return d;
}

std::vector<OperationDoc> service_operations() {
  // Shared by the operations that read a service and its logs; the others describe the parameter
  // in their own words.
  const ParameterDoc name = path_parameter("name", "Service name");

  OperationDoc list =
      op("GET", "/api/services", "list_services", kControl, "List all services with pagination support");
  // Both are optional counts, so a request without them is valid. A repeated or non-numeric value
  // is the 400 below.
  list.parameters = {query_count("limit", "Number of items to return (limit)"),
                     query_count("offset", "Number of items to skip (offset)")};
  list.responses = {with<PaginatedResponse<ServiceInstance>>(200, "List of services"),
                    text(400, "Malformed query: limit or offset given twice or not an unsigned integer"),
                    internal_error()};

  OperationDoc get = op("GET", "/api/services/{name}", "get_service", kControl, "Get a specific service by name");
  get.parameters = {name};
  get.responses = {with<ServiceInstance>(200, "Service details"), bad_name(), error(404, "Service not found"),
                   internal_error()};

  OperationDoc health = op("POST", "/api/services/{name}/healthcheck", "check_service_health", kControl,
                           "Check service health");
  health.parameters = {path_parameter("name", "Service name to check")};
  // The 422 covers two cases, a service that is not running and a check that failed, so a 200
  // means the check completed.
  health.responses = {with<HealthInfo>(200, "Health check completed"), bad_name(), error(404, "Service not found"),
                      error(422, "Service is not running or health check failed"), internal_error()};

  OperationDoc logs =
      op("GET", "/api/services/{name}/logs", "list_service_logs", kControl, "List service logs");
  logs.parameters = {name, query_count("lines", "Number of log lines to return")};
  // This route can refuse both its path parameter and its query with a 400. One text covers both,
  // since adding bad_name() next to it would leave two entries for the status and lose one of them
  // in the JSON.
  logs.responses = {with<PaginatedResponse<LogEntry>>(200, "Service logs retrieved"),
                    text(400, "Invalid path parameter, or malformed query: lines given twice or not an unsigned "
                              "integer"),
                    error(404, "Service not found"), internal_error()};

  // This is the order in which documented_operations() lists them, so it is part of the result.
  return {list,
          get,
          service_action("start", "Start a service", "Service started successfully", "Service cannot be started"),
          service_action("stop", "Stop a service", "Service stopped successfully", "Service cannot be stopped"),
          service_action("restart", "Restart a service", "Service restarted successfully",
                         "Service cannot be restarted"),
          health,
          logs};
}

// start, stop and restart of the loop: 204 and 500.
OperationDoc orchestrator_action(const char* verb, const char* summary, const char* done, const char* failed) {
  // "restart" gives "/api/orchestrator/restart" and the id "restart_orchestrator".
  const std::string path = std::string("/api/orchestrator/") + verb;
  const std::string id = std::string(verb) + "_orchestrator";
  OperationDoc d = op("POST", path.c_str(), id.c_str(), kOrchestrator, summary);
  d.responses = {bare(204, done), error(500, failed)};
  // A stop waits for the reconciliation loop and for the longest stop of a service.
  if (std::string_view(verb) != "start") {
    // Replaces the general 408 in the same way as for the service actions, with the wait for the
    // loop counted on top of the longest stop of a service.
    d.responses.push_back(timed_out(
        "the 30-second request time-out plus 10 s for the reconciliation loop to end and the longest stop of a "
        "service (its grace time, at most the forced shutdown time-out, then 10 s for it to end after SIGKILL "
        "and 5 s for its port)"));
  }
  return d;
}

// The resets: 204, 409 while running, 500.
OperationDoc reset(const char* what, const char* summary, const char* done, const char* failed) {
  // Here the id doubles as the last path segment: "cache" gives "reset_cache" and
  // "/api/orchestrator/reset_cache".
  const std::string id = std::string("reset_") + what;
  const std::string path = "/api/orchestrator/" + id;
  OperationDoc d = op("POST", path.c_str(), id.c_str(), kOrchestrator, summary);
  d.responses = {bare(204, done), error(409, "Cannot reset while orchestrator is running"), error(500, failed)};
  return d;
}

std::vector<OperationDoc> orchestrator_operations() {
  OperationDoc status = op("GET", "/api/orchestrator/status", "get_orchestrator_status", kOrchestrator,
                           "Get orchestrator status");
  status.responses = {with<orchestrator::OrchestratorStatus>(200, "Orchestrator status retrieved successfully"),
                      internal_error()};
  return {
      status,
      orchestrator_action("start", "Start the orchestrator reconciliation loop", "Orchestrator started successfully",
                          "Failed to start orchestrator"),
      orchestrator_action("stop", "Stop the orchestrator reconciliation loop", "Orchestrator stopped successfully",
                          "Failed to stop orchestrator"),
      orchestrator_action("restart", "Restart the orchestrator (stop then start)",
                          "Orchestrator restarted successfully", "Failed to restart orchestrator"),
      reset("database", "Reset database state (requires orchestrator to be stopped)", "Database reset successfully",
            "Failed to reset database"),
      reset("cache", "Reset cache directory (requires orchestrator to be stopped)", "Cache reset successfully",
            "Failed to reset cache"),
      reset("data", "Reset entire data directory (requires orchestrator to be stopped)", "Data reset successfully",
            "Failed to reset data"),
  };
}

// Joins the groups in the order given, 2 + 6 + 3 + 7 + 7 = 25 operations, the number
// route_coverage_test.cc expects. An added route has to raise that number too.
std::vector<OperationDoc> build() {
  std::vector<OperationDoc> all;
  // The groups are listed as function pointers, so all of them need the same signature. Each call
  // returns a fresh vector, which is why its elements can be moved out below.
  for (auto group : {probes, manifest_operations, override_operations, service_operations, orchestrator_operations}) {
    for (auto& d : group()) {
      // Must run exactly once per operation: a second pass would push 401, 403, 431 and 501 again
      // and repeat the refusal text in the 400.
      add_server_answers(d);
      all.push_back(std::move(d));
    }
  }
  return all;
}

}  // namespace

const std::vector<OperationDoc>& documented_operations() {
  // Built on the first call, with the language guaranteeing a single initialization even when
  // threads race for it. Later calls return the same vector, so callers may keep references to its
  // elements while the program runs.
  static const std::vector<OperationDoc> all = build();
  return all;
}

}  // namespace zorvane::api::openapi
