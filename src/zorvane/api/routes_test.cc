// The route table as its readers see it: every route in registration order,
// listed without an orchestrator, and the router built from it.
#include "zorvane/api/routes.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace zorvane::api {
namespace {

TEST(RouteTable, ListsEveryRouteInRegistrationOrderWithoutAnOrchestrator) {
  std::vector<std::string> rows;
  for (const RouteEntry& entry : route_table(nullptr)) rows.push_back(std::string(entry.method) + " " + std::string(entry.path));
  const std::vector<std::string> expected = {
      "GET /livez",
      "GET /readyz",
      "GET /api/docs",
      "GET /api/openapi.json",
      "GET /api/manifest",
      "POST /api/manifest",
      "GET /api/manifest/history",
      "POST /api/manifest/file",
      "POST /api/manifest/url",
      "POST /api/manifest/refresh",
      "GET /api/services/overrides",
      "POST /api/services/overrides",
      "DELETE /api/services/overrides",
      "GET /api/services",
      "GET /api/services/:name",
      "POST /api/services/:name/start",
      "POST /api/services/:name/stop",
      "POST /api/services/:name/restart",
      "POST /api/services/:name/healthcheck",
      "GET /api/services/:name/logs",
      "GET /api/orchestrator/status",
      "POST /api/orchestrator/start",
      "POST /api/orchestrator/stop",
      "POST /api/orchestrator/restart",
      "POST /api/orchestrator/reset_database",
      "POST /api/orchestrator/reset_cache",
      "POST /api/orchestrator/reset_data",
  };
  EXPECT_EQ(rows, expected);
}

// The routes that stop services may take the longest stop (the forced
// shutdown time-out's 30 s grace, 10 s after SIGKILL, 5 s for the port)
// beyond the request time-out, the orchestrator's also its loop's 10 s;
// every other route has the plain time-out.
TEST(RouteTable, TheRoutesThatStopServicesAllowTheLongestStopBeyondTheTimeOut) {
  using std::chrono::milliseconds;
  const std::map<std::string, milliseconds> expected{
      {"POST /api/services/:name/stop", milliseconds(45'001)},
      {"POST /api/services/:name/restart", milliseconds(45'001)},
      {"POST /api/orchestrator/stop", milliseconds(55'001)},
      {"POST /api/orchestrator/restart", milliseconds(55'001)},
  };
  std::map<std::string, milliseconds> extra;
  for (const RouteEntry& entry : route_table(nullptr)) {
    if (entry.extra_time.count() != 0) {
      extra[std::string(entry.method) + " " + std::string(entry.path)] = entry.extra_time;
    }
  }
  EXPECT_EQ(extra, expected);
}

TEST(RouteTable, TheRouterRegistersWhatTheTableHoldsAndTheDocumentationRoutesOnlyWhenGiven) {
  const Router without = create_router(nullptr);
  EXPECT_EQ(without.allow("/api/manifest"), "GET,HEAD,POST");
  EXPECT_EQ(without.allow("/api/services/overrides"), "GET,HEAD,POST,DELETE");
  EXPECT_EQ(without.allow("/api/services/web/logs"), "GET,HEAD");
  EXPECT_EQ(without.allow("/api/openapi.json"), std::nullopt);

  DocumentationRoutes docs;
  docs.openapi_json = [](RouteRequest&) -> boost::asio::awaitable<http::Response> { co_return http::Response::empty(200); };
  const Router with = create_router(nullptr, docs);
  EXPECT_EQ(with.allow("/api/openapi.json"), "GET,HEAD");
  EXPECT_EQ(with.allow("/api/docs"), std::nullopt);
}

}  // namespace
}  // namespace zorvane::api
