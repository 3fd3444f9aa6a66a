// The real agent with real binary services, broken on purpose: killed with
// SIGKILL at random moments while it applies manifests, restarts services and
// resets its data (and, deterministically, at the fault point between a
// service's spawn and its marker's save), and then started again on the same
// directories; and driven by several clients at once with random requests.
// Afterwards every service has one process at most, the one its marker
// records, no temporary marker is left, the database is intact, and the
// newest stored manifest is the last one acknowledged.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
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
#include "support/service_processes.h"
#include "support/temp_dir.h"
#include "zorvane/orchestrator/sqlite.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using zorvane::testing::AgentProcess;
using zorvane::testing::http_request;
using zorvane::testing::HttpRequest;
using zorvane::testing::wait_until;

constexpr const char* kJson = "Content-Type: application/json";
const HttpRequest kPost{"POST", {}, ""};
const std::vector<std::string> kNames = {"alpha", "bravo", "charlie", "delta"};

// The services of manifest `version`: the echo server on its own port, with
// the version as an extra argument so that each new version restarts them.
// A service the kill took down (its output pipe broke) comes back within a
// second: restarts always, one second apart.
json manifest(const zorvane::testing::ServiceArchives& archives, const std::map<std::string, uint16_t>& ports,
              int version) {
  std::vector<std::pair<std::string, json>> services;
  for (const auto& [name, port] : ports) {
    json service = archives.binary_service(port);
    service["args"].push_back("v" + std::to_string(version));
    service["restart"] = {{"mode", "always"}, {"delay", "1s"}, {"max_delay", "1s"}};
    services.emplace_back(name, std::move(service));
  }
  return zorvane::testing::manifest_json(std::to_string(version), services);
}

std::optional<std::string> newest_stored_version(uint16_t api_port) {
  const auto reply = http_request(api_port, "/api/manifest");
  if (reply.status != 200) return std::nullopt;
  return json::parse(reply.body)["version"].get<std::string>();
}

std::string integrity(const fs::path& db) {
  if (!fs::exists(db)) return "ok";
  std::string error;
  auto connection = zorvane::orchestrator::sqlite::Connection::open(db, 5000ms, error);
  if (!connection) return error;
  auto statement = connection->prepare("PRAGMA integrity_check", error);
  if (!statement) return error;
  if (statement->step(error) != zorvane::orchestrator::sqlite::Statement::Step::Row) return error;
  return statement->column_bytes(0);
}

class AgentReliability : public ::testing::Test {
 protected:
  AgentReliability() {
    for (const std::string& name : kNames) ports_[name] = zorvane::testing::free_port();
  }

  std::unique_ptr<AgentProcess> start_agent(std::vector<std::string> env = {}) {
    return std::make_unique<AgentProcess>(ZORVANE_AGENT_PATH, std::vector<std::string>{"--reconcile-interval", "1s"},
                                          0, std::move(env), base_.path());
  }
  fs::path data() const { return base_.path() / "data"; }
  std::set<std::string> names() const { return {kNames.begin(), kNames.end()}; }

  // Once a pass of this agent has run: every marker agrees with what runs,
  // each service with a manifest runs, no temporary marker is left, the
  // database is intact and the stored manifest's version is one of `allowed`
  // ("" for none): the last acknowledged, or one a request cut by the kill
  // may have stored. The version found goes to `found` ("" for none).
  void expect_consistent(AgentProcess& agent, const std::set<std::string>& allowed, std::string* found = nullptr) {
    ASSERT_TRUE(agent.wait_until_serving()) << agent.output();
    ASSERT_TRUE(agent.wait_for_output("Instance discovery complete")) << agent.output();
    const std::optional<std::string> stored = newest_stored_version(agent.port());
    if (found != nullptr) *found = stored.value_or("");
    EXPECT_TRUE(allowed.contains(stored.value_or(""))) << "stored " << stored.value_or("none");
    std::string disagreement;
    const bool agreed = wait_until([&] {
      disagreement = zorvane::testing::marker_process_disagreement(data(), names());
      if (!disagreement.empty()) return false;
      if (!stored) return true;
      const auto groups = zorvane::testing::service_process_groups(data());
      for (const std::string& name : kNames) {
        if (!groups.contains(name) || !zorvane::testing::marker_pid(data(), name)) {
          disagreement = name + " does not run";
          return false;
        }
      }
      return zorvane::testing::temporary_markers(data()).empty();
    });
    EXPECT_TRUE(agreed) << disagreement << "\n" << agent.output();
    EXPECT_THAT(zorvane::testing::temporary_markers(data()), ::testing::IsEmpty());
    EXPECT_EQ(integrity(data() / "zorvane.db"), "ok");
  }

  zorvane::testing::TempDir base_;
  zorvane::testing::ServiceProcessGuard guard_{base_.path() / "data"};
  zorvane::testing::ServiceArchives archives_;
  std::map<std::string, uint16_t> ports_;
};

// The moment between a service's fork and its marker's save, made certain:
// the agent kills itself there at its first start.
TEST_F(AgentReliability, AKillBetweenSpawnAndMarkerLeavesNoUnrecordedService) {
  {
    auto agent = start_agent({"ZORVANE_FAULT_POINT=spawn-before-marker"});
    ASSERT_TRUE(agent->wait_until_serving()) << agent->output();
    (void)http_request(agent->port(), "/api/manifest", HttpRequest{"POST", {kJson}, manifest(archives_, ports_, 1).dump()});
    const int status = agent->wait_exit(60s);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status << "\n" << agent->output();
  }
  auto agent = start_agent();
  expect_consistent(*agent, {"1", ""});
  ASSERT_TRUE(agent->signal(SIGTERM));
  EXPECT_NE(agent->wait_exit(), -1);
  EXPECT_TRUE(zorvane::testing::service_process_groups(data()).empty());
}

// The download files of the cache: a part file ends in ".part".
std::vector<fs::path> part_files(const fs::path& cache) {
  std::vector<fs::path> parts;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(cache, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().ends_with(".part")) parts.push_back(it->path());
  }
  return parts;
}

// A kill in the middle of a download (the archive server sends part of the
// body and then waits) leaves its part file; the successor removes it as it
// starts, and then downloads the whole archive into place.
TEST_F(AgentReliability, ADownloadCutByAKillLeavesNoPartialArchiveOnceItsSuccessorStarts) {
  zorvane::testing::LoopbackHttpServer slow;
  zorvane::testing::CannedResponse stalled;
  stalled.body = zorvane::testing::read_file(zorvane::testing::fixture_path("controller/echo-service.tar.gz"));
  const std::string whole = stalled.body;
  stalled.stall_body = true;
  slow.route("/echo.tar.gz", stalled);
  json service = archives_.binary_service(ports_.at("alpha"));
  service["source"] = slow.url("/echo.tar.gz");
  const json one = zorvane::testing::manifest_json("1", {{"alpha", service}});
  const fs::path cache = base_.path() / "cache";

  std::vector<fs::path> left;
  {
    auto agent = start_agent();
    ASSERT_TRUE(agent->wait_until_serving()) << agent->output();
    ASSERT_EQ(http_request(agent->port(), "/api/manifest", HttpRequest{"POST", {kJson}, one.dump()}).status, 201);
    // The body has arrived but for its last byte.
    ASSERT_TRUE(wait_until([&] {
      left = part_files(cache);
      std::error_code ec;
      return left.size() == 1 && fs::file_size(left[0], ec) == whole.size();
    })) << agent->output();
    ASSERT_TRUE(agent->signal(SIGKILL));
    ASSERT_NE(agent->wait_exit(), -1);
  }
  ASSERT_TRUE(fs::exists(left[0]));  // what the kill leaves

  zorvane::testing::CannedResponse complete;
  complete.body = whole;
  slow.route("/echo.tar.gz", complete);
  auto agent = start_agent();
  ASSERT_TRUE(agent->wait_until_serving()) << agent->output();
  EXPECT_FALSE(fs::exists(left[0]));
  EXPECT_TRUE(agent->wait_for_output("Removed 1 unfinished download(s) or unpacking(s) from the source cache"));
  EXPECT_TRUE(wait_until([&] { return zorvane::testing::accepts_connections(ports_.at("alpha")); })) << agent->output();
  EXPECT_EQ(zorvane::testing::read_file(left[0].parent_path() / "echo.tar.gz"), whole);
  EXPECT_THAT(part_files(cache), ::testing::IsEmpty());
  ASSERT_TRUE(agent->signal(SIGTERM));
  EXPECT_NE(agent->wait_exit(), -1);
}

TEST_F(AgentReliability, KilledAtRandomMomentsItsSuccessorKeepsOneProcessPerService) {
  const unsigned seed = std::random_device{}();
  std::cout << "seed " << seed << std::endl;
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);

  // The stored manifest's version as the answers acknowledged it ("" for
  // none), and what a request cut by the kill may have stored instead.
  std::string acknowledged;
  std::set<std::string> in_flight;
  int version = 0;
  constexpr int kRounds = 8;
  for (int round = 0; round <= kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto agent = start_agent();
    std::set<std::string> allowed = in_flight;
    allowed.insert(acknowledged);
    // What this agent found stored is what the round builds on, none
    // included: a reset cut by the last kill may have emptied the history
    // after an earlier version was acknowledged.
    expect_consistent(*agent, allowed, &acknowledged);
    if (HasFailure() || round == kRounds) {
      ASSERT_TRUE(agent->signal(SIGTERM));
      EXPECT_NE(agent->wait_exit(), -1);
      break;
    }
    in_flight.clear();

    // One action, and the kill at a random moment while it runs.
    const int action = acknowledged.empty() ? 0 : static_cast<int>(random() % 3);
    const auto kill_after = std::chrono::milliseconds(random() % 1500);
    std::mutex mu;
    bool killed = false;
    const uint16_t api = agent->port();
    auto answered = [&](const std::string& stored, bool ok) {
      std::lock_guard lock(mu);
      if (!killed && ok) {
        acknowledged = stored;
        in_flight.erase(stored);
      }
    };
    auto post_next_version = [&] {
      const std::string v = std::to_string(++version);
      {
        std::lock_guard lock(mu);
        in_flight.insert(v);
      }
      const auto reply =
          http_request(api, "/api/manifest", HttpRequest{"POST", {kJson}, manifest(archives_, ports_, version).dump()});
      answered(v, reply.status == 201 || reply.status == 200);
    };
    std::thread client([&] {
      if (action == 0) {
        post_next_version();
      } else if (action == 1) {
        for (const std::string& name : kNames) (void)http_request(api, "/api/services/" + name + "/restart", kPost);
      } else {
        (void)http_request(api, "/api/orchestrator/stop", kPost);
        {
          std::lock_guard lock(mu);
          in_flight.insert("");
        }
        answered("", http_request(api, "/api/orchestrator/reset_data", kPost).status == 204);
        post_next_version();
        (void)http_request(api, "/api/orchestrator/start", kPost);
      }
    });
    std::this_thread::sleep_for(kill_after);
    {
      std::lock_guard lock(mu);
      killed = true;
      agent->signal(SIGKILL);
    }
    client.join();
    agent->wait_exit(10s);
  }
}

// Several clients at once, for a bounded time, with starts, stops and
// restarts of the services, new manifests and restarts of the orchestrator;
// then a stop of the orchestrator leaves no process of any service.
TEST_F(AgentReliability, ConcurrentClientsGetDocumentedAnswersAndAStopLeavesNoProcess) {
  const unsigned seed = std::random_device{}();
  std::cout << "seed " << seed << std::endl;
  SCOPED_TRACE("seed " + std::to_string(seed));

  auto agent = start_agent();
  ASSERT_TRUE(agent->wait_until_serving()) << agent->output();
  const uint16_t api = agent->port();
  ASSERT_EQ(http_request(api, "/api/manifest", HttpRequest{"POST", {kJson}, manifest(archives_, ports_, 1).dump()})
                .status,
            201);

  // The answers each request may get: what the API documents for the route
  // (a new manifest here is always valid, so never 400).
  const std::map<std::string, std::set<long>> documented = {
      {"start", {204, 404, 409, 422, 500}},
      {"stop", {204, 404, 409, 422, 500}},
      {"restart", {204, 404, 409, 422, 500}},
      {"manifest", {200, 201}},
      {"orchestrator restart", {204, 500}},
  };
  // A client waits as long as the API may take to answer (the orchestrator's
  // restart: the 30 s request time-out and 55 s for the stops), so that a
  // request queued behind other clients' restarts on a busy machine gets the
  // API's answer rather than the client's own time-out.
  HttpRequest post = kPost;
  post.timeout = 90s;
  HttpRequest post_manifest{"POST", {kJson}, ""};
  post_manifest.timeout = 90s;
  std::mutex mu;
  std::vector<std::string> undocumented;
  std::atomic<int> next_version{2};
  const auto until = std::chrono::steady_clock::now() + 15s;
  std::vector<std::thread> clients;
  for (int c = 0; c < 6; ++c) {
    clients.emplace_back([&, c] {
      std::mt19937 random(seed + static_cast<unsigned>(c));
      while (std::chrono::steady_clock::now() < until) {
        const int pick = static_cast<int>(random() % 20);
        const std::string& name = kNames[random() % kNames.size()];
        std::string kind;
        long status = 0;
        if (pick < 6) {
          kind = "start";
          status = http_request(api, "/api/services/" + name + "/start", post).status;
        } else if (pick < 12) {
          kind = "stop";
          status = http_request(api, "/api/services/" + name + "/stop", post).status;
        } else if (pick < 17) {
          kind = "restart";
          status = http_request(api, "/api/services/" + name + "/restart", post).status;
        } else if (pick < 19) {
          kind = "manifest";
          HttpRequest request = post_manifest;
          request.body = manifest(archives_, ports_, next_version++).dump();
          status = http_request(api, "/api/manifest", request).status;
        } else {
          kind = "orchestrator restart";
          status = http_request(api, "/api/orchestrator/restart", post).status;
        }
        if (!documented.at(kind).contains(status)) {
          std::lock_guard lock(mu);
          undocumented.push_back(kind + " " + name + " answered " + std::to_string(status));
        }
      }
    });
  }
  for (std::thread& t : clients) t.join();
  EXPECT_THAT(undocumented, ::testing::IsEmpty());

  const auto stopped = http_request(api, "/api/orchestrator/stop", kPost);
  EXPECT_EQ(stopped.status, 204) << stopped.body;
  EXPECT_TRUE(wait_until([&] { return zorvane::testing::service_process_groups(data()).empty(); }))
      << zorvane::testing::marker_process_disagreement(data(), names());
  for (const auto& [name, port] : ports_) EXPECT_FALSE(zorvane::testing::accepts_connections(port)) << name;
  ASSERT_TRUE(agent->signal(SIGTERM));
  EXPECT_NE(agent->wait_exit(), -1);
}

}  // namespace
