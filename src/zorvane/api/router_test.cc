// The route table's framework answers over a loopback port: dispatch,
// fixed-over-parameter, decoded parameters, 404 and 405 with "Allow", HEAD.
#include "zorvane/api/router.h"

#include <gtest/gtest.h>

#include "support/api_routes.h"
#include "support/api_server.h"
#include "support/http_client.h"

namespace zorvane::api {
namespace {

using testing::ApiServerHarness;
using testing::FakeProbeSource;
using testing::http_request;
using testing::HttpRequest;

// Each test gets a fixture of its own, and with it a server of its own. The stub routes describe
// themselves in the body, which shows which pattern was chosen and what the parameter decoded to.
class RouterOverHttp : public ::testing::Test {
 protected:
  ApiServerHarness server{testing::test_api_config(),
                          testing::framework_test_routes(std::make_shared<FakeProbeSource>())};
};

TEST_F(RouterOverHttp, DispatchNotFoundAndMethodNotAllowed) {
  struct Case {
    std::string method;
    std::string target;
    long status;
    std::string allow;  // "" = no Allow header expected
    std::string body;   // the stub's self-description, or "" for an empty body
  };
  // "/api/services/overrides" fits two patterns and the fixed one wins, while
  // ".../overrides/start" has four segments, so "overrides" is there an ordinary name. "/livez/"
  // splits into "livez" and an empty segment, one too many for "/livez". The path is settled
  // before the method: PUT on the overrides path lists that route's methods alone.
  const std::vector<Case> cases = {
      {"GET", "/api/services", 200, "", "GET /api/services"},
      {"GET", "/api/services/web", 200, "", "GET /api/services/:name name=web"},
      {"GET", "/api/services/overrides", 200, "", "GET /api/services/overrides"},
      {"POST", "/api/services/overrides/start", 200, "", "POST /api/services/:name/start name=overrides"},
      {"GET", "/api/services/a%20b%2Fc/logs?lines=5", 200, "", "GET /api/services/:name/logs name=a b/c"},
      {"POST", "/api/services/web/restart", 200, "", "POST /api/services/:name/restart name=web"},
      {"DELETE", "/api/services/overrides", 200, "", "DELETE /api/services/overrides"},
      {"GET", "/livez/", 404, "", ""},
      {"GET", "/nope", 404, "", ""},
      {"GET", "/", 404, "", ""},
      {"GET", "/api/services/", 404, "", ""},
      {"GET", "/api/services//logs", 404, "", ""},
      {"GET", "/api/manifestx", 404, "", ""},
      {"DELETE", "/api/manifest", 405, "GET,HEAD,POST", ""},
      {"PUT", "/livez", 405, "GET,HEAD", ""},
      {"GET", "/api/orchestrator/start", 405, "POST", ""},
      {"HEAD", "/api/orchestrator/start", 405, "POST", ""},
      {"PUT", "/api/services/overrides", 405, "GET,HEAD,POST,DELETE", ""},
      {"DELETE", "/api/services/web", 405, "GET,HEAD", ""},
  };
  for (const auto& c : cases) {
    // The checks below do not stop the loop, so a failure needs the row's name to be found.
    SCOPED_TRACE(c.method + " " + c.target);
    HttpRequest req;
    req.method = c.method;
    const auto reply = http_request(server.port(), c.target, req);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
    // An empty expectation demands that the header is absent, not merely blank.
    if (c.allow.empty()) {
      EXPECT_FALSE(reply.has("allow"));
    } else {
      EXPECT_EQ(reply.header("allow"), c.allow);
    }
    // The rows with an empty body are the router's own 404 and 405 answers, which carry no type.
    if (c.body.empty()) {
      EXPECT_FALSE(reply.has("content-type"));
    }
  }
}

// The headers must be those of the GET answer, its length included, although no body follows.
TEST_F(RouterOverHttp, HeadRunsTheGetRouteWithoutItsBody) {
  HttpRequest head;
  head.method = "HEAD";
  const auto reply = http_request(server.port(), "/livez", head);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(reply.header("content-length"), "3");  // the GET answer's "ok\n"
  EXPECT_EQ(reply.body, "");
}

// The raw segment "%FF" is not empty, so ":name" matches it and the answer is 400, not 404.
// Decoded it is the byte 0xFF, which occurs nowhere in UTF-8.
TEST_F(RouterOverHttp, ParameterThatIsNotUtf8OnceDecodedIsRefused) {
  const auto reply = http_request(server.port(), "/api/services/%FF");
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.header("content-type"), "text/plain; charset=utf-8");
}

// Needs no server: allow() reads only the table, so the handler is never run.
TEST(Router, AllowOfAPathAndFixedSegmentsWin) {
  Router router;
  auto none = [](RouteRequest&) -> boost::asio::awaitable<http::Response> { co_return http::Response::empty(204); };
  router.add("POST", "/a/:id", none).add("GET", "/a/:id", none).add("DELETE", "/a/fixed", none);
  router.add("POST", "/a/:id", none);  // the same method again adds nothing
  // POST was registered first and so leads the list; HEAD follows GET.
  EXPECT_EQ(router.allow("/a/x"), "POST,GET,HEAD");
  // "/a/:id" matches this path too, but its methods are not merged in.
  EXPECT_EQ(router.allow("/a/fixed"), "DELETE");
  EXPECT_EQ(router.allow("/a"), std::nullopt);
  // The trailing slash makes a third, empty segment, and both patterns have two.
  EXPECT_EQ(router.allow("/a/x/"), std::nullopt);
}

}  // namespace
}  // namespace zorvane::api
