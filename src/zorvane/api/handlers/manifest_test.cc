// POST /api/manifest over a real orchestrator: the status its application
// gives (201 for a version the history did not hold, 200 for one it did),
// the body, and the line a refused body logs, row after row on one history.
#include "zorvane/api/handlers/manifest.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <vector>

#include "support/orchestrator_harness.h"
#include "zorvane/log/log.h"
#include "zorvane/orchestrator/history_store.h"

namespace zorvane::api {
namespace {

using nlohmann::json;

std::string manifest_body(const std::string& version) {
  return json{{"version", version}, {"services", json::object()}}.dump();
}

// A service whose arguments do not render: the pipeline refuses it.
std::string unrendered_body(const std::string& version) {
  const json api = {{"label", "API"}, {"source", "http://127.0.0.1:9/api.tgz"}, {"type", "binary"},
                    {"binary", "bin/api"}, {"args", {"{{unclosed"}}};
  return json{{"version", version}, {"services", {{"api", api}}}}.dump();
}

class ManifestRoute : public testing::OrchestratorFixture {
 protected:
  http::Response post(const std::string& body) {
    http::Request req;
    req.method = "POST";
    req.target = "/api/manifest";
    req.headers.add("Content-Type", "application/json");
    req.body = body;
    RouteRequest route{req, {}};
    return run(handlers::set_manifest(orchestrator_, route));
  }

  std::shared_ptr<orchestrator::Orchestrator> orchestrator_ = build();
};

TEST_F(ManifestRoute, ANewVersionIs201TheSameAgain200AndARefusalChangesNothing) {
  struct Row {
    const char* name;
    std::function<void(orchestrator::HistoryStore&)> before;
    std::string body;
    unsigned status;
    std::string version;  // of the answered manifest; empty for a refusal
    std::string error;    // the refusal's text; a trailing '*': its start
    std::string details;  // the refusal's details, when it has them
    std::string logged;   // the INFO line of a refused body; a trailing '*': its start
  };
  const auto nothing = [](orchestrator::HistoryStore&) {};
  const auto close = [](orchestrator::HistoryStore& store) { store.close_blocking(); };
  const auto reopen = [](orchestrator::HistoryStore& store) { ASSERT_TRUE(store.reopen_blocking().ok()); };
  const std::vector<Row> rows = {
      {"a new version", nothing, manifest_body("1"), 201, "1", "", "", ""},
      {"the same version again", nothing, manifest_body("1"), 200, "1", "", "", ""},
      {"another new version", nothing, manifest_body("2"), 201, "2", "", "", ""},
      {"the first version once more", nothing, manifest_body("1"), 200, "1", "", "", ""},
      {"a body that does not fit", nothing, R"({"version":1,"services":{}})", 400, "",
       "Failed to set manifest: Invalid manifest format",
       "invalid type: integer `1`, expected a string at line 1 column 13",
       "Manifest rejected: invalid type: integer `1`, expected a string at line 1 column 13"},
      {"a service with an invalid name", nothing,
       json{{"version", "3"}, {"services", {{"a/b", json::parse(unrendered_body("3"))["services"]["api"]}}}}.dump(),
       400, "", "Failed to set manifest: *", "", "Manifest rejected: *"},
      {"a manifest the pipeline refuses", nothing, unrendered_body("3"), 400, "",
       "Failed to set manifest: Template error: *", "", ""},
      {"a history that cannot be written", close, manifest_body("3"), 400, "",
       "Failed to set manifest: State error: Failed to begin write transaction: database is closed", "", ""},
      {"the refused version once the history is back", reopen, manifest_body("3"), 201, "3", "", "", ""},
  };
  const auto matches = [](const std::string& text, const std::string& expected) {
    if (!expected.empty() && expected.back() == '*') return text.starts_with(expected.substr(0, expected.size() - 1));
    return text == expected;
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    row.before(*orchestrator_->store());
    log::CaptureSink logs;
    const http::Response res = post(row.body);
    EXPECT_EQ(res.status, row.status);
    ASSERT_NE(res.body.as_text(), nullptr);
    const json answer = json::parse(*res.body.as_text());
    if (row.error.empty()) {
      EXPECT_EQ(answer["version"], row.version);
      EXPECT_FALSE(answer.contains("applied_at"));  // the input's, not the history's
    } else {
      EXPECT_TRUE(matches(answer["error"].get<std::string>(), row.error)) << answer.dump();
      EXPECT_EQ(answer.contains("details"), !row.details.empty()) << answer.dump();
      if (!row.details.empty()) {
        EXPECT_EQ(answer["details"], row.details);
      }
    }
    std::vector<std::string> rejected;
    for (const log::Event& e : logs.events()) {
      if (e.target == "zorvane::api::handlers::manifest") {
        EXPECT_EQ(e.level, log::Level::Info);
        rejected.push_back(e.message);
      }
    }
    if (row.logged.empty()) {
      EXPECT_TRUE(rejected.empty()) << rejected.front();
    } else {
      ASSERT_EQ(rejected.size(), 1u);
      EXPECT_TRUE(matches(rejected.front(), row.logged)) << rejected.front();
    }
  }
  // The history holds each version once: 1, 2 and 3.
  Result<std::vector<manifest::Manifest>> history = run(orchestrator_->list_manifests());
  ASSERT_TRUE(history.ok());
  EXPECT_EQ(history.value().size(), 3u);
}

}  // namespace
}  // namespace zorvane::api
