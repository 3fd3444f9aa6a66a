/*
 * Turns manifest requests into orchestrator calls and their results into JSON answers. The routes
 * with a body first extract it, returning the extractor's rejection unchanged, then check what
 * they got, and only then await the orchestrator. Failures of the two reads and of the refresh
 * answer 500, while a manifest that cannot be applied answers 400.
 */
#include "zorvane/api/handlers/manifest.h"

#include <utility>
#include <vector>

#include "zorvane/api/extractors.h"
#include "zorvane/api/log_targets.h"
#include "zorvane/api/models.h"
#include "zorvane/log/log.h"
#include "zorvane/manifest/manifest.h"
#include "zorvane/orchestrator/orchestrator.h"

namespace zorvane::api::handlers {
using manifest::is_http_source;
using manifest::Manifest;
using manifest::read_manifest;

namespace {

http::Response failed(unsigned status, std::string_view prefix, const ZorvaneError& e) {
  return error_response(status, std::string(prefix) + e.to_string());
}

// Ends the file and URL routes. Their result is a bare Manifest without the new_version flag, so
// they pass a fixed status for success.
http::Response applied(unsigned status, Result<Manifest> result, std::string_view prefix) {
  if (!result) return failed(400, prefix, result.error());
  return json_response(status, to_json(result.value()));
}

}  // namespace

boost::asio::awaitable<http::Response> get_manifest(OrchestratorHandle orchestrator, RouteRequest&) {
  Result<std::optional<Manifest>> latest = co_await orchestrator->get_latest_manifest();
  // Two separate outcomes: an error means the lookup failed and gives 500, while a success holding
  // no value means nothing is stored and gives 404.
  if (!latest) co_return failed(500, "Failed to get manifest: ", latest.error());
  if (!latest.value()) co_return error_response(404, "No manifest available");
  co_return json_response(200, to_json(*latest.value()));
}

boost::asio::awaitable<http::Response> list_manifests(OrchestratorHandle orchestrator, RouteRequest&) {
  Result<std::vector<Manifest>> listed = co_await orchestrator->list_manifests();
  if (!listed) co_return failed(500, "Failed to list manifests: ", listed.error());
  PaginatedResponse<Manifest> body;
  // The size has to be taken before the next line moves the list away.
  body.total = listed.value().size();
  body.data = std::move(listed).value();
  co_return json_response(200, body.to_json());
}

boost::asio::awaitable<http::Response> set_manifest(OrchestratorHandle orchestrator, RouteRequest& request) {
  auto body = JsonBadRequest<Manifest>::extract(request.http, read_manifest);
  if (!body.ok()) {
    // The reason is set only for JSON that does not fit Manifest, so a wrong media type or broken
    // syntax is refused without a log line.
    if (!body.reason().empty()) log::info(kHandlersManifestTarget, "Manifest rejected: " + body.reason());
    co_return std::move(body.rejection());
  }
  // The same names and checks as a manifest loaded from a file or a URL.
  Result<Manifest> checked = Manifest::checked(std::move(body.value()));
  // The body's value was moved into the check, so from here on only checked may be used.
  if (!checked) {
    log::info(kHandlersManifestTarget, "Manifest rejected: " + checked.error().to_string());
    co_return failed(400, "Failed to set manifest: ", checked.error());
  }
  Result<orchestrator::AppliedManifest> result = co_await orchestrator->apply_manifest(std::move(checked).value());
  // Every failure to apply answers 400, a history that cannot be written included.
  if (!result) co_return failed(400, "Failed to set manifest: ", result.error());
  // 201 for a version the history did not hold.
  co_return json_response(result.value().new_version ? 201 : 200, to_json(result.value().resolved));
}

boost::asio::awaitable<http::Response> set_manifest_from_file(OrchestratorHandle orchestrator, RouteRequest& request) {
  auto body = JsonBadRequest<SetManifestFromFileRequest>::extract(request.http, read_set_manifest_from_file_request);
  if (!body.ok()) co_return std::move(body.rejection());
  std::string path = std::move(body.value().path);
  // The order decides the message: "a/../b" is relative too but is answered as traversal. The test
  // is on the text, so "/a..b" is refused as well.
  if (path.find("..") != std::string::npos) co_return error_response(400, "Path traversal is not allowed");
  // empty() has to come first, because front() on an empty string is undefined.
  if (path.empty() || path.front() != '/') co_return error_response(400, "Only absolute paths are allowed");
  // The system would stop at the NUL and read another file.
  if (path.find('\0') != std::string::npos) co_return error_response(400, "Paths with NUL characters are not allowed");
  Result<Manifest> result = co_await orchestrator->apply_manifest_from_file(std::move(path));
  co_return applied(200, std::move(result), "Failed to set manifest from file: ");
}

boost::asio::awaitable<http::Response> set_manifest_from_url(OrchestratorHandle orchestrator, RouteRequest& request) {
  auto body = JsonBadRequest<SetManifestFromUrlRequest>::extract(request.http, read_set_manifest_from_url_request);
  if (!body.ok()) co_return std::move(body.rejection());
  std::string url = std::move(body.value().url);
  // Checked before the orchestrator is called, so a URL of another scheme never reaches it.
  if (!is_http_source(url)) co_return error_response(400, "Only HTTP/HTTPS URLs are allowed");
  Result<Manifest> result = co_await orchestrator->apply_manifest_from_url(std::move(url));
  co_return applied(200, std::move(result), "Failed to set manifest from URL: ");
}

boost::asio::awaitable<http::Response> refresh_manifest(OrchestratorHandle orchestrator, RouteRequest&) {
  Result<Manifest> result = co_await orchestrator->refresh_manifest();
  // The request supplies no manifest or source, so a failure here is answered with 500 and not
  // 400.
  if (!result) co_return failed(500, "Failed to refresh manifest: ", result.error());
  co_return json_response(200, to_json(result.value()));
}

}  // namespace zorvane::api::handlers
