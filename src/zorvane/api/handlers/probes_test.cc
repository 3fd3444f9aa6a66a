// The probe routes over a loopback port, with a probe source the test sets.
#include "zorvane/api/handlers/probes.h"

#include <gtest/gtest.h>

#include "support/api_routes.h"
#include "support/api_server.h"
#include "support/http_client.h"

namespace zorvane::api {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Calls the verdict directly with a fixed `now`, so the ages are exact and no running clock can
// blur the boundary.
TEST(Readiness, AgeOfTheLastPassStart) {
  const Timestamp now = Timestamp(seconds(1'700'000'000));
  struct Case {
    std::optional<Timestamp> last;
    std::optional<std::string> failure;
  };
  // Exactly 120 s is still ready, while 120.2 s is not, although its text also says 120s: the
  // limit is compared before the age is cut to whole seconds. The 121.5 s row shows that the age
  // is cut, not rounded. A start even one nanosecond ahead already fails.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt},
      {now, std::nullopt},
      {now - seconds(120), std::nullopt},
      {now - seconds(120) - milliseconds(200), "no successful reconciliation in 120s\n"},
      {now - seconds(121) - milliseconds(500), "no successful reconciliation in 121s\n"},
      {now + seconds(1), "no successful reconciliation in 18446744073709551615s\n"},
      {now + std::chrono::nanoseconds(1), "no successful reconciliation in 18446744073709551615s\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(readiness_failure(now, c.last), c.failure);
}

// One server runs through all the rows. The test and the routes share the fake source, so changing
// its fields changes the next answers.
TEST(Probes, AnswersFollowTheSource) {
  auto probes = std::make_shared<testing::FakeProbeSource>();
  testing::ApiServerHarness server(testing::test_api_config(), testing::framework_test_routes(probes));
  // Taken once, while the server reads its own clock at each request, so real ages are slightly
  // larger than the rows say. The 3 s row has 117 s to spare before it would stop being ready.
  const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  struct Case {
    std::string name;
    bool orchestrator;
    bool reconciler;
    std::optional<Timestamp> last;
    long livez;
    std::string livez_body;
    long readyz;
    std::string readyz_body;
  };
  const std::vector<Case> cases = {
      {"never started", false, false, std::nullopt, 503, "not alive\n", 503, "orchestrator not running\n"},
      {"started, no pass yet", true, true, std::nullopt, 200, "ok\n", 200, "ok\n"},
      {"fresh pass", true, true, now - seconds(3), 200, "ok\n", 200, "ok\n"},
      // The refresh loop keeps the orchestrator running while the
      // reconciliation loop hangs: liveness follows the reconciler.
      {"hung reconciler", true, false, now - seconds(300), 503, "not alive\n", 503,
       "no successful reconciliation in 300s\n"},
      {"pass ahead of the clock", true, true, now + seconds(3600), 200, "ok\n", 503,
       "no successful reconciliation in 18446744073709551615s\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    probes->orchestrator = c.orchestrator;
    probes->reconciler = c.reconciler;
    probes->set_last_pass(c.last);
    const auto live = testing::http_request(server.port(), "/livez");
    EXPECT_EQ(live.status, c.livez);
    EXPECT_EQ(live.body, c.livez_body);
    EXPECT_EQ(live.header("content-type"), "text/plain; charset=utf-8");
    const auto ready = testing::http_request(server.port(), "/readyz");
    EXPECT_EQ(ready.status, c.readyz);
    // The age is whole seconds of a clock that moves on while the test runs.
    if (c.readyz_body.find("in 300s") != std::string::npos) {
      // Matching the prefix at position 0 accepts 300s to 309s, which leaves nearly ten seconds
      // for the earlier rows and requests.
      EXPECT_EQ(ready.body.rfind("no successful reconciliation in 30", 0), 0u) << ready.body;
    } else {
      EXPECT_EQ(ready.body, c.readyz_body);
    }
    EXPECT_EQ(ready.header("content-type"), "text/plain; charset=utf-8");
  }
}

}  // namespace
}  // namespace zorvane::api
