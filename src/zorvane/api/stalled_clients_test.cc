// Clients that pipeline requests for the reference page (a large answer
// holding the OpenAPI document) and never read: each is held in the write
// of an answer instead of having its whole pipeline answered into its
// socket, and the other clients keep being answered promptly.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>

#include "support/api_routes.h"
#include "support/api_server.h"
#include "support/http_client.h"
#include "support/stalled_clients.h"
#include "zorvane/api/handlers/probes.h"
#include "zorvane/api/openapi/docs_routes.h"

namespace zorvane::api {
namespace {

using namespace std::chrono_literals;

TEST(StalledClients, ClientsThatNeverReadDoNotStarveTheOthers) {
  auto pages = std::make_shared<std::atomic<int>>(0);
  Router router;
  add_probe_routes(router, std::make_shared<testing::FakeProbeSource>());
  router.add("GET", "/api/docs", [pages, page = documentation_routes().docs](RouteRequest& request) {
    ++*pages;
    return page(request);
  });
  testing::ApiServerHarness server(testing::test_api_config(), std::move(router));

  constexpr int kClients = 128;
  constexpr int kPipelined = 200;
  testing::StalledClients stalled(server.port(), kClients, "GET /api/docs HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
                                  kPipelined);
  ASSERT_EQ(stalled.sent(), kClients);

  // Answered within 100 ms on an idle machine; the bound is loose, for a
  // loaded one. Without back-pressure the probe waited until the stalled
  // connections were cut off a minute later.
  const auto asked = std::chrono::steady_clock::now();
  const testing::HttpReply reply = testing::http_request(server.port(), "/livez");
  const auto waited = std::chrono::steady_clock::now() - asked;
  EXPECT_EQ(reply.status, 200) << reply.error;
  EXPECT_LT(waited, 1s);

  // Each stalled client got a few answers, not its pipeline: what its
  // socket holds unread and what waits unsent on our side.
  EXPECT_LT(pages->load(), kClients * kPipelined / 4);
}

}  // namespace
}  // namespace zorvane::api
