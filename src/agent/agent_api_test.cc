// The control API of the real agent, request by request, with a temporary
// data directory: the framework's answers (routing, CORS, bodies, the guard,
// probes), the answers of a fresh installation, manifest versions and
// history, the reset guard, overrides, paging and the status rules, and one
// whole scenario driven through the API alone.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <cerrno>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/agent_process.h"
#include "support/http_client.h"
#include "support/loopback_http_server.h"
#include "support/ports.h"
#include "support/process_group.h"
#include "support/run_async.h"
#include "support/service_archives.h"
#include "support/temp_dir.h"
#include "zorvane/orchestrator/sqlite.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using zorvane::testing::AgentProcess;
using zorvane::testing::wait_until;
using zorvane::testing::HttpReply;
using zorvane::testing::HttpRequest;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// A whole header line, name and value together, which is the form a Row's request_headers and
// HttpRequest take. A request that should reach a JSON handler has to carry it; the rows that send
// text/plain instead expect 415.
constexpr const char* kJson = "Content-Type: application/json";

// One request and what must come back. `body` is matched exactly unless
// `prefix` is set (then only its start); `headers` ("name: value", names in
// lower case) must all be present with those values.
struct Row {
  // The tests fill a Row by position, so the order of these fields is part of each table. The two
  // defaulted fields come last so that a row can leave them out; a row that sets `prefix` must
  // first spell out `{}` for `headers`.
  std::string method;
  std::string path;
  std::vector<std::string> request_headers;
  std::string request_body;
  long status;
  // An empty string demands an empty body. With `prefix` set it matches whatever comes back, since
  // each string starts with the empty one; the row for `?lines=abc` uses this to pin only the
  // status.
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers = {};
  bool prefix = false;
};

// The body is cut to 80 characters because one test sends more than ten mebibytes, which would
// otherwise fill the failure message. A shorter body appears whole.
std::string describe(const Row& row) { return row.method + " " + row.path + " " + row.request_body.substr(0, 80); }

// Only EXPECT checks are used here, so a failed row is reported and the rows after it still run
// against the same agent. Tables may therefore rely on the effects of earlier rows, but one
// failure can bring on others further down.
void check(uint16_t port, const Row& row) {
  HttpReply reply = zorvane::testing::http_request(port, row.path, {row.method, row.request_headers, row.request_body});
  EXPECT_EQ(reply.status, row.status) << describe(row) << "\n" << reply.body << reply.error;
  if (row.prefix) {
    EXPECT_THAT(reply.body, StartsWith(row.body)) << describe(row);
  } else {
    EXPECT_EQ(reply.body, row.body) << describe(row);
  }
  for (const auto& [name, value] : row.headers) {
    // Presence is checked apart from the value, so a header that is missing can be told from one
    // that is there with another value or an empty one.
    EXPECT_TRUE(reply.has(name)) << describe(row) << " lacks " << name;
    EXPECT_EQ(reply.header(name), value) << describe(row) << " " << name;
  }
}

// Builds the compact form, for example {"error":"No manifest available"}, with quotes in the text
// escaped by the JSON library. Because check() compares bodies byte for byte, the agent's answer
// must have no spaces between its tokens either.
std::string error(const std::string& text) { return json{{"error", text}}.dump(); }

// Each test gets its own agent process. Starting it is left to the test, not to a SetUp, because
// several tests pass their own command-line options.
class AgentApi : public ::testing::Test {
 protected:
  // Comes back after the agent has begun to serve, so the first request of a test needs no retry.
  // `extra` is handed on as further command-line arguments, such as the reconcile interval.
  void start(std::vector<std::string> extra = {}) {
    agent_ = std::make_unique<AgentProcess>(ZORVANE_AGENT_PATH, std::move(extra));
    ASSERT_TRUE(agent_->wait_until_serving()) << agent_->output();
  }

  void TearDown() override {
    // A test that never called start() has no process to end.
    if (!agent_) return;
    agent_->signal(SIGTERM);
    // The exit is awaited before the groups are looked at, because the services still running at
    // that point are the agent's to stop on its way out.
    EXPECT_NE(agent_->wait_exit(), -1) << agent_->output();
    // Only the last process of each service, checked at once: an earlier
    // one already ended, and its pid may belong to someone else by now.
    for (const auto& [name, pid] : pids_) {
      // The service's pid serves as the process group id here, so a child that a service left
      // behind in its group is found as well as the service itself.
      EXPECT_THAT(zorvane::testing::processes_in_group(pid), IsEmpty()) << name << " " << pid;
    }
  }

  uint16_t port() const { return agent_->port(); }

  // The JSON content type goes along only with a body, so `call("POST", "/api/orchestrator/stop")`
  // sends neither. A test that needs another content type, its own headers or a longer time-out
  // must use http_request or a Row.
  HttpReply call(const std::string& method, const std::string& path, const std::string& body = "") {
    std::vector<std::string> headers;
    if (!body.empty()) headers.push_back(kJson);
    return zorvane::testing::http_request(port(), path, {method, headers, body});
  }
  json get_json(const std::string& path) {
    HttpReply reply = call("GET", path);
    EXPECT_EQ(reply.status, 200) << path << " " << reply.body;
    // A failed read gives a null value after recording the failure. Indexing a null json that is
    // not const yields null again, so `get_json(path)["a"]["b"]` ends in a plain mismatch in the
    // caller instead of a parse exception.
    return reply.status == 200 ? json::parse(reply.body) : json();
  }
  // Only the status is kept: 201 when the version is new to the history, 200 when it is posted
  // again. Tests use that difference to learn whether an earlier post was recorded.
  long post_manifest(const json& manifest) { return call("POST", "/api/manifest", manifest.dump()).status; }

  // Waits until `n` more passes have begun.
  void wait_for_passes(int n) {
    // One change of the time stamp shows only that a pass has begun. Waiting for two shows that
    // the first of them has also ended, because a single loop does not begin the second before
    // that. Callers that need the effects of a finished pass therefore ask for 2.
    for (int pass = 0; pass < n; ++pass) {
      // Read afresh in each round, so that every round waits for a pass of its own. A null from
      // before the first pass works too, as any time stamp differs from it.
      const json before = get_json("/api/orchestrator/status")["reconciler"]["last_reconciliation_at"];
      ASSERT_TRUE(wait_until([&] {
        return get_json("/api/orchestrator/status")["reconciler"]["last_reconciliation_at"] != before;
      }));
    }
  }

  // The service's status once `ok` holds for it.
  json wait_for_service(const std::string& name, const std::function<bool(const json&)>& ok) {
    // Declared outside the lambda so that the last status seen survives a time-out and can be
    // printed and returned. A reply other than 200 counts as not yet, which covers a service that
    // is not listed so far.
    json status;
    const bool seen = wait_until([&] {
      HttpReply reply = call("GET", "/api/services/" + name);
      if (reply.status != 200) return false;
      status = json::parse(reply.body)["status"];
      return ok(status);
    });
    EXPECT_TRUE(seen) << name << " " << status.dump();
    // A later pid replaces the earlier one under the same name, and TearDown looks only at what is
    // stored here. After a step that gives a service a new process, a test must call this method
    // again, or the new process goes unchecked.
    if (status.contains("pid") && status["pid"].is_number()) pids_[name] = status["pid"].get<pid_t>();
    return status;
  }

  std::unique_ptr<AgentProcess> agent_;
  std::map<std::string, pid_t> pids_;
};

// The status must contain "state", since reading an absent key of a const json is undefined. The
// function is passed to wait_for_service as its condition and is also reused inside a stricter
// one.
bool running(const json& status) { return status["state"] == "Running"; }

TEST_F(AgentApi, FrameworkAnswers) {
  start();
  // The preflight answer carries this one list whatever the path, even for a path with no route,
  // while the `allow` header names the methods of the route that was asked. The two differ on
  // purpose in the rows below.
  const std::string cors_methods = "GET,POST,DELETE";
  const std::string vary = "origin,access-control-request-method,access-control-request-headers";
  // The rows run in order against one agent, so the /livez rows after the refused requests show
  // that it still runs. The Host rows carry the agent's real port, which leaves the host name as
  // the only difference between 403 and 200. The two-key error is built with ordered_json because
  // plain json sorts its keys and would put "details" before "error", which an exact comparison
  // would reject.
  const std::vector<Row> rows = {
      {"DELETE", "/api/manifest", {}, "", 405, "", {{"allow", "GET,HEAD,POST"}}},
      {"PUT", "/livez", {}, "", 405, "", {{"allow", "GET,HEAD"}}},
      {"GET", "/api/orchestrator/start", {}, "", 405, "", {{"allow", "POST"}}},
      {"PUT", "/api/services/overrides", {}, "", 405, "", {{"allow", "GET,HEAD,POST,DELETE"}}},
      {"GET", "/livez/", {}, "", 404, ""},
      {"GET", "/api/nowhere", {}, "", 404, "", {{"vary", vary}}},
      {"OPTIONS", "/anything/at/all", {}, "", 200, "",
       {{"access-control-allow-methods", cors_methods},
        {"access-control-allow-headers", "content-type,authorization"},
        {"access-control-max-age", "3600"},
        {"vary", vary}}},
      {"OPTIONS", "/api/manifest", {"Origin: zorvane://localhost"}, "", 200, "",
       {{"access-control-allow-origin", "zorvane://localhost"}, {"allow", "GET,HEAD,POST"}}},
      {"GET", "/livez", {}, "", 200, "ok\n", {{"content-type", "text/plain; charset=utf-8"}}},
      {"HEAD", "/livez", {}, "", 200, "", {{"content-type", "text/plain; charset=utf-8"}}},
      {"GET", "/readyz", {}, "", 200, "ok\n"},
      // The guard: a rebinding Host, a foreign origin on a POST (the stop
      // must not happen: the probes after it still answer 200).
      {"GET", "/livez", {"Host: attacker.example:" + std::to_string(port())}, "", 403, ""},
      {"POST", "/api/orchestrator/stop", {"Origin: http://attacker.example"}, "", 403, ""},
      {"GET", "/livez", {"Host: localhost:" + std::to_string(port())}, "", 200, "ok\n"},
      // JsonBadRequest.
      {"POST", "/api/manifest/url", {"Content-Type: text/plain"}, R"({"url":"http://x/"})", 415,
       error("Content-Type header is required for JSON requests")},
      {"POST", "/api/manifest/file", {kJson}, "", 400, error("Malformed JSON syntax")},
      {"POST", "/api/manifest/file", {kJson}, "{}", 400,
       nlohmann::ordered_json{{"error", "Failed to set manifest: Invalid manifest format"},
                              {"details", "missing field `path` at line 1 column 1"}}.dump()},
      {"POST", "/api/manifest", {kJson}, R"({"version":)", 400, error("Malformed JSON syntax")},
      // The plain reader of the overrides.
      {"POST", "/api/services/overrides", {"Content-Type: text/plain"}, "{}", 415,
       "Expected request with `Content-Type: application/json`"},
      {"POST", "/api/services/overrides", {kJson}, "{", 400, "Failed to parse the request body as JSON: ", {}, true},
      {"POST", "/api/services/overrides", {kJson}, "[1]", 422,
       "Failed to deserialize the JSON body into the target type: ", {}, true},
      {"GET", "/livez", {}, "", 200, "ok\n"},
  };
  for (const Row& row : rows) check(port(), row);
  // One of the refused bodies is "{}", which would be valid with the right content type. Had it
  // been stored, this read would answer 200 with an empty object, so 404 does tell the two apart.
  EXPECT_EQ(call("GET", "/api/services/overrides").status, 404);  // no refused POST stored anything
}

TEST_F(AgentApi, ExactlyTheBodyLimitIsReadAndOneByteMoreIsRefused) {
  start();
  const std::string manifest = json{{"version", "big"}, {"services", json::object()}}.dump();
  const size_t limit = 10 * 1024 * 1024;
  // Trailing spaces are legal in JSON, so the padded text stays a valid manifest and its length
  // alone decides. The manifest takes 31 bytes, which leaves 10485729 spaces to reach the limit of
  // 10485760.
  std::string exact = manifest + std::string(limit - manifest.size(), ' ');
  ASSERT_EQ(exact.size(), limit);
  // The longer body goes first. Had the agent recorded it all the same, version "big" would
  // already be known and the post that follows would answer 200 instead of 201.
  check(port(), {"POST", "/api/manifest", {kJson}, exact + " ", 400, error("Invalid JSON request")});
  HttpReply reply = call("POST", "/api/manifest", exact);
  EXPECT_EQ(reply.status, 201) << reply.body;
}

TEST_F(AgentApi, FreshInstallationAnswers) {
  start();
  const std::vector<Row> rows = {
      {"GET", "/api/manifest", {}, "", 404, error("No manifest available")},
      {"GET", "/api/manifest/history", {}, "", 200, R"({"data":[],"total":0})"},
      {"GET", "/api/services/overrides", {}, "", 404, error("No service overrides found")},
      {"POST", "/api/manifest/refresh", {}, "", 500,
       error("Failed to refresh manifest: Configuration error: No manifest currently loaded")},
      {"GET", "/api/services", {}, "", 200, R"({"data":[],"total":0})"},
      {"GET", "/api/services/web", {}, "", 404, error("Service 'web' not found")},
      {"POST", "/api/services/web/start", {}, "", 404, error("Service 'web' not found")},
      {"POST", "/api/services/web/healthcheck", {}, "", 404, error("Service 'web' not found")},
      {"GET", "/api/services/web/logs", {}, "", 404,
       error("Failed to get logs for service 'web': Manifest error: No manifest loaded")},
      {"GET", "/api/services/a%20b/logs?lines=abc", {}, "", 400, "", {}, true},
      {"POST", "/api/manifest/file", {kJson}, R"({"path":"/etc/../etc/m.json"})", 400,
       error("Path traversal is not allowed")},
      {"POST", "/api/manifest/file", {kJson}, R"({"path":"../m.json"})", 400, error("Path traversal is not allowed")},
      {"POST", "/api/manifest/file", {kJson}, R"({"path":"/a..b"})", 400, error("Path traversal is not allowed")},
      {"POST", "/api/manifest/file", {kJson}, R"({"path":"m.json","extra":1})", 400,
       error("Only absolute paths are allowed")},
      {"POST", "/api/manifest/file", {kJson}, R"({"path":"/nonexistent/m.json"})", 400,
       "{\"error\":\"Failed to set manifest from file: ", {}, true},
      {"POST", "/api/manifest/url", {kJson}, R"({"url":"HTTP://127.0.0.1/m.json"})", 400,
       error("Only HTTP/HTTPS URLs are allowed")},
      {"POST", "/api/manifest/url", {kJson}, R"(["ftp://127.0.0.1/m.json"])", 400,
       error("Only HTTP/HTTPS URLs are allowed")},
      {"POST", "/api/manifest/url", {kJson}, R"({"url":"http://127.0.0.1:1/m.json"})", 400,
       "{\"error\":\"Failed to set manifest from URL: Network error: ", {}, true},
      {"GET", "/api/orchestrator/status", {}, "", 200, "{\"status\":\"running\",", {}, true},
  };
  for (const Row& row : rows) check(port(), row);
  // A Row can pin only the start of a body, and the path stands somewhere behind the fixed text,
  // so this request is sent once more to look for it.
  EXPECT_THAT(call("POST", "/api/manifest/file", R"({"path":"/nonexistent/m.json"})").body,
              HasSubstr("/nonexistent/m.json"));
}

TEST_F(AgentApi, ManifestsFromAFileAndAUrlAndTheRefreshFromTheRecordedSource) {
  start();
  zorvane::testing::TempDir files;
  const json from_file = {{"version", "file-1"}, {"services", json::object()}};
  zorvane::testing::write_file(files / "m.json", from_file.dump());
  zorvane::testing::LoopbackHttpServer web;
  zorvane::testing::CannedResponse served;
  served.body = "version: url-1\nservices: {}\n";  // YAML is read too
  web.route("/m.yaml", served);

  const std::string path = (files / "m.json").string();
  HttpReply file = call("POST", "/api/manifest/file", json{{"path", path}}.dump());
  EXPECT_EQ(file.status, 200) << file.body;
  EXPECT_EQ(json::parse(file.body)["source"], path);
  // This has to come before the manifest from the URL is set, since the refresh goes back to the
  // source recorded last, which at this point is the file.
  HttpReply refreshed = call("POST", "/api/manifest/refresh");
  EXPECT_EQ(refreshed.status, 200) << refreshed.body;
  EXPECT_EQ(json::parse(refreshed.body)["version"], "file-1");

  HttpReply url = call("POST", "/api/manifest/url", json{{"url", web.url("/m.yaml")}}.dump());
  EXPECT_EQ(url.status, 200) << url.body;
  EXPECT_EQ(json::parse(url.body)["version"], "url-1");
  check(port(), {"POST", "/api/manifest/url", {kJson}, json{{"url", web.url("/missing")}}.dump(), 400,
                 error("Failed to set manifest from URL: Network error: HTTP 404 Not Found from '" +
                       web.url("/missing") + "'")});
  json history = get_json("/api/manifest/history");
  // Four posts succeed or fail but only two versions count: the refresh brought "file-1" again and
  // added no entry, and the 404 from the web server recorded nothing. The newest entry comes
  // first.
  EXPECT_EQ(history["total"], 2);
  EXPECT_EQ(history["data"][0]["version"], "url-1");
}

TEST_F(AgentApi, ANewVersionAnswers201ThenTheSameVersion200AndTheHistoryKeepsTen) {
  start();
  const json v1 = {{"version", "1.0.0"}, {"services", json::object()}};
  HttpReply first = call("POST", "/api/manifest", v1.dump());
  EXPECT_EQ(first.status, 201) << first.body;
  HttpReply again = call("POST", "/api/manifest", v1.dump());
  EXPECT_EQ(again.status, 200) << again.body;
  // The second answer differs from the first only in its status. Neither body may hold a time of
  // application, as the next check shows for the first; that field appears when the manifest is
  // read back.
  EXPECT_EQ(first.body, again.body);
  EXPECT_FALSE(json::parse(first.body).contains("applied_at"));
  EXPECT_TRUE(get_json("/api/manifest").contains("applied_at"));

  // Versions 2 to 12 are eleven posts, and with "1.0.0" twelve in all. Ten are kept, "12" down to
  // "3", so "1.0.0" and "2" have dropped out by the end of the loop.
  for (int i = 2; i <= 12; ++i) {
    EXPECT_EQ(post_manifest({{"version", std::to_string(i)}, {"services", json::object()}}), 201) << i;
  }
  json history = get_json("/api/manifest/history");
  EXPECT_EQ(history["total"], 10);
  EXPECT_EQ(history["data"].size(), 10u);
  EXPECT_EQ(history["data"][0]["version"], "12");
  EXPECT_EQ(get_json("/api/manifest")["version"], "12");
  // A version that fell out of the history is new again.
  EXPECT_EQ(post_manifest(v1), 201);
}

// A manifest the history cannot record (another process holds the database's
// write lock past the store's busy time-out) is refused, and the refusal is
// true: it was never handed to the reconciler (whose every hand-over the log
// shows: v1 has no service, v2 one), and the history stays as it was. Once
// the lock is gone the same manifest is taken.
TEST_F(AgentApi, AManifestTheHistoryCannotRecordIsRefusedAndTheRunningOneStays) {
  start();
  const json v1 = {{"version", "1"}, {"services", json::object()}};
  // The source cannot be fetched, yet the manifest itself is valid: posting it succeeds further
  // down. What this test refuses is therefore due to the lock alone.
  const json unreachable = {{"label", "API"}, {"source", "http://127.0.0.1:1/api.tgz"}, {"type", "binary"},
                            {"binary", "bin/api"}};
  const json v2 = {{"version", "2"}, {"services", {{"api", unreachable}}}};
  const std::string handed_v2 = "Setting new manifest with 1 services";
  ASSERT_EQ(post_manifest(v1), 201);
  // Asks the reconciler for its version and not the store, because the two could disagree if a
  // manifest were handed over before it was recorded.
  const auto running_version = [&] { return get_json("/api/orchestrator/status")["reconciler"]["manifest_version"]; };
  ASSERT_EQ(running_version(), "1");

  std::string error_text;
  // A second connection to the agent's own database file. With a busy time of 0 ms it does not
  // wait for a lock, so a clash with a write of the agent would fail the test at once.
  auto holder = zorvane::orchestrator::sqlite::Connection::open(agent_->data_dir() / "zorvane.db", 0ms, error_text);
  ASSERT_TRUE(holder) << error_text;
  // IMMEDIATE takes the write lock right here. A plain BEGIN would take it only at the first
  // write, and as this connection writes nothing, the agent would never be held up.
  ASSERT_TRUE(holder->exec("BEGIN IMMEDIATE", error_text)) << error_text;
  // The store waits out its busy time-out (5 s) before it gives up.
  HttpRequest post{"POST", {kJson}, v2.dump()};
  // The client must outlast the store's wait, or it would give up first and there would be no
  // refusal to examine.
  post.timeout = 30s;
  HttpReply refused = zorvane::testing::http_request(port(), "/api/manifest", post);
  EXPECT_EQ(refused.status, 400) << refused.body << refused.error;
  EXPECT_EQ(refused.body, error("Failed to set manifest: State error: Failed to begin write transaction: database is locked"));
  EXPECT_THAT(agent_->output(), Not(HasSubstr(handed_v2)));
  EXPECT_EQ(running_version(), "1");
  // Nothing was written in this transaction, so the rollback only frees the lock. It has to happen
  // before the later posts, which need that lock themselves.
  ASSERT_TRUE(holder->exec("ROLLBACK", error_text)) << error_text;
  holder.reset();

  EXPECT_EQ(get_json("/api/manifest")["version"], "1");
  EXPECT_EQ(get_json("/api/manifest/history")["total"], 1);
  // 201 and not 200 is a check of its own: it shows that the refused attempt left no trace of
  // version "2" in the history.
  EXPECT_EQ(post_manifest(v2), 201);
  EXPECT_EQ(running_version(), "2");
  // Finding the line now proves that the agent does write exactly this text. Without it, the
  // earlier check for its absence would also pass if the wording had changed.
  EXPECT_THAT(agent_->output(), HasSubstr(handed_v2));
}

TEST_F(AgentApi, ResetsAreRefusedWhileRunningAndDoneAfterAStop) {
  start();
  // The table is a script and its order matters. The same three resets stand before and after the
  // stop, first with 409 and then with 204, and the probes in between show that the API keeps
  // answering while the orchestrator is down. The reset with a body gets the same kind of refusal
  // as those without one.
  const std::vector<Row> rows = {
      {"POST", "/api/orchestrator/reset_cache", {}, "", 409,
       error("Failed to reset cache: State error: Cannot reset cache while orchestrator is running")},
      {"POST", "/api/orchestrator/reset_database", {}, "", 409,
       error("Failed to reset database: State error: Cannot reset database while orchestrator is running")},
      {"POST", "/api/orchestrator/reset_data", {kJson}, "{\"ignored\":true}", 409,
       error("Failed to reset data: State error: Cannot reset data while orchestrator is running")},
      {"POST", "/api/orchestrator/stop", {}, "", 204, ""},
      {"GET", "/livez", {}, "", 503, "not alive\n"},
      {"GET", "/readyz", {}, "", 503, "orchestrator not running\n"},
      {"GET", "/api/orchestrator/status", {}, "", 200, "{\"status\":\"stopped\",", {}, true},
      {"POST", "/api/orchestrator/reset_cache", {}, "", 204, ""},
      {"POST", "/api/orchestrator/reset_database", {}, "", 204, ""},
      {"POST", "/api/orchestrator/reset_data", {}, "", 204, ""},
      {"POST", "/api/orchestrator/start", {}, "", 204, ""},
      {"GET", "/livez", {}, "", 200, "ok\n"},
      {"POST", "/api/orchestrator/restart", {}, "", 204, ""},
      {"GET", "/api/orchestrator/status", {}, "", 200, "{\"status\":\"running\",", {}, true},
  };
  for (const Row& row : rows) check(port(), row);
  // After the data reset the store still takes manifests.
  EXPECT_EQ(post_manifest({{"version", "after-reset"}, {"services", json::object()}}), 201);
  EXPECT_EQ(get_json("/api/manifest")["version"], "after-reset");
}

// How often `text` appears in the agent's standard error.
size_t occurrences(const std::string& output, const std::string& text) {
  size_t n = 0;
  // The search goes on behind each match, so overlapping matches count once: "aa" is found once in
  // "aaa". `text` must not be empty, or the position would never move forward.
  for (size_t at = output.find(text); at != std::string::npos; at = output.find(text, at + text.size())) ++n;
  return n;
}

// Restarts asked for at once run one after the other: every one answers
// 204 (none meets another's half-done stop with "Reconciler is already
// running"), and one reconciliation loop runs afterwards.
TEST_F(AgentApi, ConcurrentOrchestratorRestartsAllSucceedAndLeaveOneLoop) {
  start({"--reconcile-interval", "1s"});
  constexpr int kRounds = 5;
  constexpr int kClients = 8;
  for (int round = 0; round < kRounds; ++round) {
    // Sized before any thread starts, so each client writes its own element and the vector never
    // moves its storage. That is why no lock is needed.
    std::vector<HttpReply> replies(kClients);
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
      // `i` is captured by value because the loop changes it while the threads run. The rest is
      // captured by reference, which holds because the threads are joined before `replies` goes
      // out of scope.
      clients.emplace_back([&, i] {
        HttpRequest request{"POST", {}, ""};
        request.timeout = 60s;  // beyond the API's own time-out, whose 408 would be a failure too
        replies[i] = zorvane::testing::http_request(port(), "/api/orchestrator/restart", request);
      });
    }
    for (std::thread& client : clients) client.join();
    for (const HttpReply& reply : replies) {
      EXPECT_EQ(reply.status, 204) << "round " << round << ": " << reply.body << reply.error;
    }
  }
  EXPECT_EQ(get_json("/api/orchestrator/status")["status"], "running");
  const std::string out = agent_->output();
  // Each start is matched by a stop except the one still running. If the 40 requests each stop and
  // start the loop once, that makes 41 starts against 40 stops. The check pins only the
  // difference, so a second loop left running would show up as 2.
  EXPECT_EQ(occurrences(out, "Starting reconciliation loop"), occurrences(out, "Reconciliation loop stopped") + 1)
      << out;
}

// A reset of the history leaves no manifest behind in memory either: the
// start after it runs no service of the old manifest until one is set, and
// the status shows no manifest version.
class AgentApiReset : public AgentApi, public ::testing::WithParamInterface<std::string> {};

TEST_P(AgentApiReset, AStartAfterTheResetRunsNothingAndShowsNoVersion) {
  zorvane::testing::ServiceArchives archives;
  start({"--reconcile-interval", "1s"});
  const uint16_t echo_port = zorvane::testing::free_port();
  ASSERT_EQ(post_manifest(zorvane::testing::manifest_json("1", {{"echo", archives.binary_service(echo_port)}})), 201);
  // The old service must really be up before the stop; otherwise its absence after the reset would
  // prove nothing.
  wait_for_service("echo", running);

  ASSERT_EQ(call("POST", "/api/orchestrator/stop").status, 204);
  // The parameter is the last part of the path, so the same steps run once for each kind of reset.
  // The stop before it is needed because a reset of a running orchestrator is answered with 409.
  const HttpReply reset = call("POST", "/api/orchestrator/" + GetParam());
  ASSERT_EQ(reset.status, 204) << reset.body;
  ASSERT_EQ(call("POST", "/api/orchestrator/start").status, 204);
  // An ASSERT inside a helper leaves only the helper. The wrapper passes the failure on, so the
  // test does not go on to judge a loop that has made no pass.
  ASSERT_NO_FATAL_FAILURE(wait_for_passes(2));  // so the first pass of the started loop has ended
  const json status = get_json("/api/orchestrator/status");
  EXPECT_EQ(status["status"], "running");
  EXPECT_TRUE(status["reconciler"]["manifest_version"].is_null()) << status.dump();
  EXPECT_EQ(get_json("/api/services")["total"], 0);
  EXPECT_EQ(call("GET", "/api/manifest").status, 404);
  // The API could stop listing a service whose process lives on, so the port is tried as well.
  EXPECT_FALSE(zorvane::testing::accepts_connections(echo_port));

  // A manifest set afterwards runs as usual.
  ASSERT_EQ(post_manifest(zorvane::testing::manifest_json("2", {{"echo", archives.binary_service(echo_port)}})), 201);
  // Besides proving that the service runs again, this stores the new pid under "echo", which
  // TearDown then checks in place of the one from before the reset.
  wait_for_service("echo", running);
  EXPECT_EQ(get_json("/api/orchestrator/status")["reconciler"]["manifest_version"], "2");
}

// The parameter doubles as the end of the test's name, so a value added here may hold only
// letters, digits and underscores, and no two may be equal.
INSTANTIATE_TEST_SUITE_P(Resets, AgentApiReset, ::testing::Values("reset_data", "reset_database"),
                         [](const auto& info) { return info.param; });

TEST_F(AgentApi, OverridesAreStoredReadAndCleared) {
  start();
  // The JSON library reads a braced list as an object when each element is a pair that starts with
  // a string, and as an array otherwise. So "env" becomes an object with one key and "args" an
  // array with one string.
  const json overrides = {{"syncd", {{"env", {{"TOKEN", "t"}}},
                                     {"env_merge_strategy", "merge"},
                                     {"args", {"--fast"}},
                                     {"args_merge_strategy", "replace"}}}};
  // An empty set of overrides is not the same as none: after "{}" the read answers 200, after the
  // delete 404. Deleting when nothing is stored still answers 204. The last row leaves its
  // overrides in place for the comparison below, and no manifest is needed for them to be
  // accepted.
  const std::vector<Row> rows = {
      {"POST", "/api/services/overrides", {kJson}, "{}", 204, ""},
      {"GET", "/api/services/overrides", {}, "", 200, "{}"},
      {"DELETE", "/api/services/overrides", {}, "", 204, ""},
      {"GET", "/api/services/overrides", {}, "", 404, error("No service overrides found")},
      {"DELETE", "/api/services/overrides", {}, "", 204, ""},
      {"POST", "/api/services/overrides", {kJson}, overrides.dump(), 204, ""},
  };
  for (const Row& row : rows) check(port(), row);
  // Compared as parsed values, so the order in which the agent writes the keys does not matter.
  EXPECT_EQ(get_json("/api/services/overrides"), overrides);
}

// Three manifest services that never start (their archive cannot be
// fetched), with the orchestrator stopped so no pass touches them.
TEST_F(AgentApi, PagingQueryRulesAndStatusRulesByErrorText) {
  start();
  ASSERT_EQ(call("POST", "/api/orchestrator/stop").status, 204);
  const std::string nowhere = "http://127.0.0.1:1/missing.tar.gz";
  // All three services share one port, which causes no conflict because none of them ever gets as
  // far as running.
  auto service = [&](uint16_t port) {
    return json{{"label", "x"}, {"source", nowhere}, {"type", "binary"}, {"binary", "bin/x"}, {"port", port}};
  };
  const uint16_t idle_port = zorvane::testing::free_port();
  ASSERT_EQ(post_manifest(zorvane::testing::manifest_json(
                "p", {{"alpha", service(idle_port)}, {"beta", service(idle_port)}, {"statefulset", service(idle_port)}})),
            201);

  json all = get_json("/api/services");
  ASSERT_EQ(all["total"], 3);
  ASSERT_EQ(all["data"].size(), 3u);
  // `total` counts all services and not those on the page, so it stays 3 even when the page is
  // empty.
  auto names = [&](const std::string& query) {
    std::vector<std::string> out;
    json page = get_json("/api/services" + query);
    EXPECT_EQ(page["total"], 3) << query;
    for (const auto& item : page["data"]) out.push_back(item["name"]);
    return out;
  };
  // The order is taken from the full listing and not assumed, so the pages are checked against
  // whatever order the agent uses, as long as it stays the same between requests.
  const std::string first = all["data"][0]["name"], second = all["data"][1]["name"], last = all["data"][2]["name"];
  EXPECT_EQ(names("?offset=1&limit=1"), std::vector<std::string>{second});
  EXPECT_EQ(names("?offset=3"), std::vector<std::string>{});
  // The largest unsigned 64-bit number. It must be accepted and give an empty page, so the end of
  // the page cannot be found by a sum that wraps round. One more, 18446744073709551616, no longer
  // fits and is among the refused values below.
  EXPECT_EQ(names("?offset=18446744073709551615"), std::vector<std::string>{});
  EXPECT_EQ(names("?limit=0"), std::vector<std::string>{});
  EXPECT_EQ(names("?offset=2"), std::vector<std::string>{last});
  // %2B is an encoded plus sign, so the agent sees "+1" and must read it as 1. An unencoded plus
  // in a query commonly stands for a space.
  EXPECT_EQ(names("?limit=%2B1"), std::vector<std::string>{first});
  EXPECT_EQ(names("?unknown=x&limit=2"), (std::vector<std::string>{first, second}));
  for (const char* bad : {"?limit=-1", "?limit=abc", "?limit=", "?limit=1&limit=2", "?offset=18446744073709551616"}) {
    HttpReply reply = call("GET", std::string("/api/services") + bad);
    EXPECT_EQ(reply.status, 400) << bad;
    // These refusals come as plain text, unlike the handlers' own errors, which are JSON objects.
    EXPECT_THAT(reply.header("content-type"), StartsWith("text/plain")) << bad;
  }

  // A failed start: the name holding "state" makes it 409, another name 422
  // with the "Failed to {participle}" text.
  HttpReply stateful = call("POST", "/api/services/statefulset/start");
  // Both starts fail for the same reason, an archive that cannot be fetched, and only the names
  // differ. The status is chosen from the words of the error text, which includes the service's
  // name, and "statefulset" contains "state".
  EXPECT_EQ(stateful.status, 409) << stateful.body;
  EXPECT_THAT(stateful.body, StartsWith("{\"error\":\"Service 'statefulset' cannot be started: Service 'statefulset' "
                                        "error: Failed to start: "));
  HttpReply plain = call("POST", "/api/services/alpha/start");
  EXPECT_EQ(plain.status, 422) << plain.body;
  EXPECT_THAT(plain.body, StartsWith("{\"error\":\"Failed to start service 'alpha': Service 'alpha' error: "
                                     "Failed to start: "));

  // A manifest service with no instance: the reconciler refuses to probe a
  // service that does not run; its logs are empty.
  check(port(), {"POST", "/api/services/beta/healthcheck", {}, "", 422, error("Service 'beta' is not running")});
  // "beta" is in the manifest and has merely written nothing, so it gets an empty list; "gamma" in
  // the next check is unknown and gets 404.
  check(port(), {"GET", "/api/services/beta/logs?lines=5", {}, "", 200, R"({"data":[],"total":0})"});
  check(port(), {"GET", "/api/services/gamma/logs", {}, "", 404,
                 error("Failed to get logs for service 'gamma': Service 'gamma' error: Service not found in manifest")});
}

// A service known only from its marker: its manifest was replaced, and the
// next pass (five seconds on) has not stopped it yet.
TEST_F(AgentApi, AServiceKnownOnlyFromItsMarker) {
  zorvane::testing::ServiceArchives archives;
  // The requests after the second manifest have to fit in before the next pass, which would stop
  // the service and take away the state under test.
  start({"--reconcile-interval", "5s"});
  const uint16_t echo_port = zorvane::testing::free_port();
  ASSERT_EQ(post_manifest(zorvane::testing::manifest_json("1", {{"echo", archives.binary_service(echo_port)}})), 201);
  wait_for_service("echo", running);
  ASSERT_EQ(post_manifest(zorvane::testing::manifest_json("2", {})), 201);

  HttpReply listed = call("GET", "/api/services");
  EXPECT_EQ(json::parse(listed.body)["total"], 1) << listed.body;
  // The process is still running, yet the refusal says "not found" and not "already running", so
  // the manifest is consulted before the instance. The text holds neither "already" nor "state",
  // and the status is 422.
  check(port(), {"POST", "/api/services/echo/start", {}, "", 422,
                 error("Service 'echo' cannot be started: Service 'echo' error: Failed to start: Service 'echo' "
                       "not found")});
  check(port(), {"GET", "/api/services/echo/logs", {}, "", 404,
                 error("Failed to get logs for service 'echo': Service 'echo' error: Service not found in manifest")});
  // Stopping needs no manifest entry, unlike starting and reading logs. With the process gone
  // nothing is left that knows the service, hence the 404 at the end.
  check(port(), {"POST", "/api/services/echo/stop", {}, "", 204, ""});
  EXPECT_FALSE(zorvane::testing::accepts_connections(echo_port));
  check(port(), {"GET", "/api/services/echo", {}, "", 404, error("Service 'echo' not found")});
}

// The whole life of two services through the API alone.
TEST_F(AgentApi, Scenario) {
  zorvane::testing::ServiceArchives archives;
  start({"--reconcile-interval", "1s"});
  const uint16_t echo_port = zorvane::testing::free_port();
  const uint16_t web_port = zorvane::testing::free_port();
  const json manifest = zorvane::testing::manifest_json(
      "1", {{"echo", archives.binary_service(echo_port)}, {"web", archives.static_service(web_port)}});
  ASSERT_EQ(post_manifest(manifest), 201);

  // Both come up.
  const json echo = wait_for_service("echo", running);
  wait_for_service("web", running);
  // The pid is read as a number further down, which would throw on any other type, so the test
  // ends here if there is none.
  ASSERT_TRUE(echo["pid"].is_number());
  // The state "Running" does not promise that the program has opened its port yet, so the port is
  // polled.
  EXPECT_TRUE(wait_until([&] { return zorvane::testing::accepts_connections(echo_port); }));
  EXPECT_THAT(zorvane::testing::http_request(web_port, "/index.html").body, HasSubstr("<title>web</title>"));
  json listed = get_json("/api/services");
  EXPECT_EQ(listed["total"], 2);

  // A restart gives a new process.
  const pid_t first_pid = echo["pid"].get<pid_t>();
  ASSERT_EQ(call("POST", "/api/services/echo/restart").status, 204);
  // The state alone could still be that of the old process, so the pid must have changed as well.
  // The call also records the new pid for TearDown.
  const json restarted = wait_for_service("echo", [&](const json& s) { return running(s) && s["pid"] != first_pid; });
  // Signal 0 delivers nothing and only asks whether the process exists. A dead child that nobody
  // has waited for still counts as existing, so ESRCH shows that the old process has ended and
  // been collected too.
  EXPECT_TRUE(::kill(first_pid, 0) == -1 && errno == ESRCH);
  // The health check that follows is made only once, so the port has to be open before it is asked
  // for.
  ASSERT_TRUE(wait_until([&] { return zorvane::testing::accepts_connections(echo_port); }));
  HttpReply health = call("POST", "/api/services/echo/healthcheck");
  EXPECT_EQ(health.status, 200) << health.body;
  EXPECT_EQ(json::parse(health.body)["status"], "healthy") << health.body;
  // Starting it while it runs is refused: the reconciler's text has "already".
  check(port(), {"POST", "/api/services/echo/start", {}, "", 409,
                 error("Service 'echo' cannot be started: Service 'echo' error: Failed to start: Service 'echo' "
                       "error: Service is already running")});

  // Stopped on request, it stays down across passes.
  HttpReply stopped = call("POST", "/api/services/echo/stop");
  ASSERT_EQ(stopped.status, 204) << stopped.body << agent_->output();
  ASSERT_NO_FATAL_FAILURE(wait_for_passes(2));
  // The service is still listed because the manifest still names it; being stopped on request is a
  // state, not a removal. Two passes went by, so at least one whole pass saw it stopped and left
  // it so.
  EXPECT_EQ(get_json("/api/services/echo")["status"]["state"], "Stopped");
  EXPECT_FALSE(zorvane::testing::accepts_connections(echo_port));

  // Started again, with its logs.
  ASSERT_EQ(call("POST", "/api/services/echo/start").status, 204);
  wait_for_service("echo", running);
  json logs;
  // The output reaches the logs some time after the service counts as running, so the request is
  // repeated until the expected line is there. `logs` lives outside the lambda to let a failure
  // print the last answer.
  EXPECT_TRUE(wait_until([&] {
    logs = get_json("/api/services/echo/logs?lines=10");
    return logs["total"].get<int>() > 0 && logs.dump().find("listening on") != std::string::npos;
  })) << logs.dump();
  EXPECT_EQ(logs["data"][0]["source"], "stdout");
  EXPECT_EQ(logs["data"][0]["level"], "info");

  // A changed manifest without the static service: the orphan is stopped.
  ASSERT_EQ(post_manifest(zorvane::testing::manifest_json("2", {{"echo", archives.binary_service(echo_port)}})), 201);
  // The entry and the port are awaited separately, since one could vanish before the other. The
  // pid of "web" stays recorded, so TearDown also makes sure that nothing of its group is left.
  EXPECT_TRUE(wait_until([&] { return call("GET", "/api/services/web").status == 404; }));
  EXPECT_TRUE(wait_until([&] { return !zorvane::testing::accepts_connections(web_port); }));
  // "echo" is in both manifests and is left running here, so ending it falls to the agent's own
  // shutdown, which TearDown checks.
  EXPECT_EQ(get_json("/api/services")["total"], 1);
}

}  // namespace
