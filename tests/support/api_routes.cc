/*
 * Builds a router whose handlers show which route was matched and what was read from the request,
 * without doing the real work. Probe routes come first, then a table of method and path pairs is
 * walked: three of them parse a JSON body and echo the result, the others answer with their own
 * label. An optional slow route shares counters and a cancel token with the test, which thereby
 * controls when it finishes.
 */
#include "support/api_routes.h"

#include <string>
#include <utility>
#include <vector>

#include "zorvane/api/extractors.h"
#include "zorvane/api/models.h"
#include "zorvane/manifest/manifest.h"

namespace zorvane::testing {
using manifest::Manifest;
using manifest::read_manifest;

namespace {

// "METHOD PATTERN" plus the decoded parameters, as plain text.
api::RouteHandler stub(std::string method, std::string pattern) {
  // The label is built once at registration, and a request without parameters gets it unchanged.
  // The coroutine works on its own copy, since appending to the captured label would carry one
  // request's parameters into the next.
  return [label = method + " " + pattern](api::RouteRequest& r) -> boost::asio::awaitable<http::Response> {
    std::string text = label;
    for (const auto& [k, v] : r.params) text += " " + k + "=" + v;
    co_return api::text_response(200, std::move(text));
  };
}

}  // namespace

api::Router framework_test_routes(std::shared_ptr<api::ProbeSource> probes, std::shared_ptr<SlowWork> slow) {
  api::Router router;
  api::add_probe_routes(router, std::move(probes));
  const std::vector<std::pair<std::string, std::string>> stubs = {
      {"GET", "/api/docs"},
      {"GET", "/api/openapi.json"},
      {"GET", "/api/manifest"},
      {"POST", "/api/manifest"},
      {"GET", "/api/manifest/history"},
      {"POST", "/api/manifest/file"},
      {"POST", "/api/manifest/url"},
      {"POST", "/api/manifest/refresh"},
      {"GET", "/api/services/overrides"},
      {"POST", "/api/services/overrides"},
      {"DELETE", "/api/services/overrides"},
      {"GET", "/api/services"},
      {"GET", "/api/services/:name"},
      {"POST", "/api/services/:name/start"},
      {"POST", "/api/services/:name/stop"},
      {"POST", "/api/services/:name/restart"},
      {"POST", "/api/services/:name/healthcheck"},
      {"GET", "/api/services/:name/logs"},
      {"GET", "/api/orchestrator/status"},
      {"POST", "/api/orchestrator/start"},
      {"POST", "/api/orchestrator/stop"},
      {"POST", "/api/orchestrator/restart"},
      {"POST", "/api/orchestrator/reset_database"},
      {"POST", "/api/orchestrator/reset_cache"},
      {"POST", "/api/orchestrator/reset_data"},
  };
  for (const auto& [method, path] : stubs) {
    // The method is tested too because GET on the same path stays a plain stub; the file and url
    // paths below occur in the table with POST alone.
    if (path == "/api/manifest" && method == "POST") {
      router.add(method, path, [](api::RouteRequest& r) -> boost::asio::awaitable<http::Response> {
        auto body = api::JsonBadRequest<Manifest>::extract(r.http, read_manifest);
        if (!body.ok()) co_return std::move(body.rejection());
        // Answers with the parsed manifest written out again, not the raw body, so a test sees
        // what the reader made of it.
        co_return api::json_response(200, to_json(body.value()));
      });
    } else if (path == "/api/manifest/file") {
      router.add(method, path, [](api::RouteRequest& r) -> boost::asio::awaitable<http::Response> {
        auto body = api::JsonBadRequest<api::SetManifestFromFileRequest>::extract(
            r.http, api::read_set_manifest_from_file_request);
        if (!body.ok()) co_return std::move(body.rejection());
        co_return api::text_response(200, "path=" + body.value().path);
      });
    } else if (path == "/api/manifest/url") {
      router.add(method, path, [](api::RouteRequest& r) -> boost::asio::awaitable<http::Response> {
        auto body = api::JsonBadRequest<api::SetManifestFromUrlRequest>::extract(
            r.http, api::read_set_manifest_from_url_request);
        if (!body.ok()) co_return std::move(body.rejection());
        co_return api::text_response(200, "url=" + body.value().url);
      });
    } else {
      router.add(method, path, stub(method, path));
    }
  }
  if (slow) {
    router.add("POST", "/test/slow", [slow](api::RouteRequest&) -> boost::asio::awaitable<http::Response> {
      // Counted before the wait, so a test can watch for started to rise and know the request is
      // inside the handler before it cancels release. finished rises only after the wait has
      // ended, which lets a test tell a completed run from one still held.
      ++slow->started;
      const runtime::CancelToken release = slow->release;
      (void)co_await release.async_wait();
      ++slow->finished;
      co_return api::text_response(200, "slow done");
    }, slow->extra_time);
  }
  return router;
}

}  // namespace zorvane::testing
