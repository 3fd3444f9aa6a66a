// The manifest routes: the newest stored manifest, the history, and the
// three ways to apply a manifest (JSON body, file path, HTTP URL) plus the
// reload from the newest manifest's recorded source.
//
//   GET  /api/manifest          200 newest stored (unrendered, with applied_at) | 404 "No manifest available"
//                               | 500 "Failed to get manifest: {e}"
//   GET  /api/manifest/history  200 {"data":[...],"total":N}, newest first, no paging
//                               | 500 "Failed to list manifests: {e}"
//   POST /api/manifest          the body's services named and validated as a loaded manifest's
//                               (Manifest::checked); 201 when the history held no record of the
//                               body's version (the application says so), else 200; the resolved
//                               manifest | 400 "Failed to set manifest: {e}"
//   POST /api/manifest/file     checks in order: ".." anywhere -> 400 "Path traversal is not allowed";
//                               not starting "/" -> 400 "Only absolute paths are allowed"; a NUL
//                               -> 400 "Paths with NUL characters are not allowed"; then 200 | 400
//                               "Failed to set manifest from file: {e}" (only a regular file of at
//                               most 10 MiB is read, never blocking on it: Manifest::load_file)
//   POST /api/manifest/url      not an HTTP source (case-sensitive) -> 400 "Only HTTP/HTTPS URLs are
//                               allowed"; then 200 | 400 "Failed to set manifest from URL: {e}"
//   POST /api/manifest/refresh  200 | 500 "Failed to refresh manifest: {e}"
//
// The three body routes read their bodies with JsonBadRequest (its 415/400
// answers come first). Handlers keep no state; POST /api/manifest logs the
// reason of a body it refuses (one that does not fit or does not validate) at
// INFO, target "zorvane::api::handlers::manifest": "Manifest rejected: {reason}".
// Each handler bears its route's operation id; the orchestrator's
// apply_manifest* carry them out.
#pragma once

#include "zorvane/api/handlers/handler.h"

namespace zorvane::api::handlers {

boost::asio::awaitable<http::Response> get_manifest(OrchestratorHandle orchestrator, RouteRequest& request);
boost::asio::awaitable<http::Response> list_manifests(OrchestratorHandle orchestrator, RouteRequest& request);
boost::asio::awaitable<http::Response> set_manifest(OrchestratorHandle orchestrator, RouteRequest& request);
boost::asio::awaitable<http::Response> set_manifest_from_file(OrchestratorHandle orchestrator, RouteRequest& request);
boost::asio::awaitable<http::Response> set_manifest_from_url(OrchestratorHandle orchestrator, RouteRequest& request);
boost::asio::awaitable<http::Response> refresh_manifest(OrchestratorHandle orchestrator, RouteRequest& request);

}  // namespace zorvane::api::handlers
