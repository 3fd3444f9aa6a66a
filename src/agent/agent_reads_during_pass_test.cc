// Reads while a pass waits: the real agent, one service whose archive
// download never finishes (a loopback server holds the body open until the
// test lets it go), and a manifest posted meanwhile, which waits for the
// pass to end. Every read route must still answer at once; none may queue
// behind the pass or behind the manifest waiting for it.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/agent_process.h"
#include "support/http_client.h"
#include "support/loopback_http_server.h"
#include "support/ports.h"
#include "support/run_async.h"
#include "support/service_archives.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using zorvane::testing::AgentProcess;
using zorvane::testing::wait_until;

constexpr const char* kJson = "Content-Type: application/json";
// A read answers in milliseconds on an idle machine; this leaves it far more
// than three times that, and stays well under the pass's 30-second wait for
// the stalled service, which a read that queued behind the pass would see.
constexpr auto kReadBound = 8s;

// One read route and the status it answers while the pass waits.
struct ReadRoute {
  std::string path;
  long status;
};

TEST(AgentReadsDuringPass, EveryReadRouteAnswersWhileAPassWaitsOnADownload) {
  zorvane::testing::ServiceArchives archives;
  zorvane::testing::TempDir base;  // the data of both agents below
  // Declared before the stalling server, so that on every way out the server
  // lets the download go first and the posting thread can then end.
  std::jthread poster;
  auto stall = std::make_unique<zorvane::testing::LoopbackHttpServer>();
  json big = archives.binary_service(zorvane::testing::free_port());
  big["source"] = stall->url("/big.tar.gz");
  const uint16_t echo_port = zorvane::testing::free_port();
  const std::vector<std::string> options = {"--reconcile-interval", "30s"};
  auto post = [](uint16_t port, const json& manifest) {
    return zorvane::testing::http_request(port, "/api/manifest", {"POST", {kJson}, manifest.dump(), {}, 60s});
  };
  // A first agent stores the manifest while the big archive is still missing
  // (its start fails at once, nothing waits), so that the second agent's
  // first pass, at its start, is the one that waits on the download.
  {
    AgentProcess first_agent(ZORVANE_AGENT_PATH, options, 0, {}, base.path());
    ASSERT_TRUE(first_agent.wait_until_serving()) << first_agent.output();
    const json first = zorvane::testing::manifest_json("1", {{"echo", archives.binary_service(echo_port)}, {"big", big}});
    ASSERT_EQ(post(first_agent.port(), first).status, 201);
    first_agent.signal(SIGTERM);
    ASSERT_NE(first_agent.wait_exit(), -1) << first_agent.output();
  }
  zorvane::testing::CannedResponse held;
  held.body = std::string(4096, 'x');
  held.stall_body = true;
  stall->route("/big.tar.gz", held);
  const std::size_t asked = stall->requests().size();
  // A pass may take twice the interval, and each service 30 s of it: the
  // pass waits on the stalled download for those 30 s.
  AgentProcess agent(ZORVANE_AGENT_PATH, options, 0, {}, base.path());
  ASSERT_TRUE(agent.wait_until_serving()) << agent.output();

  // The pass is now waiting on the download.
  ASSERT_TRUE(wait_until([&] { return stall->requests().size() > asked; })) << agent.output();
  // A manifest posted now waits for the pass to end.
  const json second = zorvane::testing::manifest_json(
      "2", {{"echo", archives.binary_service(echo_port)},
            {"big", big},
            {"web", archives.static_service(zorvane::testing::free_port())}});
  poster = std::jthread([&post, &agent, second] { (void)post(agent.port(), second); });
  ASSERT_TRUE(agent.wait_for_output("Setting new manifest with 3 services")) << agent.output();

  const std::vector<ReadRoute> routes = {
      {"/api/services", 200},
      {"/api/services?limit=1&offset=1", 200},
      {"/api/services/big", 200},
      {"/api/services/echo", 200},
      {"/api/services/big/logs?lines=5", 200},
      {"/api/orchestrator/status", 200},
      {"/api/manifest", 200},
      {"/api/manifest/history", 200},
      {"/api/services/overrides", 404},  // none stored
      {"/readyz", 200},
  };
  for (const ReadRoute& route : routes) {
    zorvane::testing::HttpRequest request;
    request.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kReadBound);
    const auto began = std::chrono::steady_clock::now();
    const zorvane::testing::HttpReply reply = zorvane::testing::http_request(agent.port(), route.path, request);
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_EQ(reply.status, route.status) << route.path << " " << reply.error << " " << reply.body;
    EXPECT_LT(took, kReadBound) << route.path;
  }
  // The views say what the pass is doing: the stalled service is starting.
  const zorvane::testing::HttpReply big_view = zorvane::testing::http_request(agent.port(), "/api/services/big");
  ASSERT_EQ(big_view.status, 200);
  EXPECT_EQ(json::parse(big_view.body)["status"]["state"], "Starting") << big_view.body;

  stall.reset();  // the download fails, the pass ends, the manifest is set
  poster.join();
  EXPECT_TRUE(wait_until([&] {
    const auto reply = zorvane::testing::http_request(agent.port(), "/api/manifest");
    return reply.status == 200 && json::parse(reply.body)["version"] == "2";
  })) << agent.output();
  agent.signal(SIGTERM);
  EXPECT_NE(agent.wait_exit(), -1) << agent.output();
}

}  // namespace
