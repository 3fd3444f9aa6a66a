// Hostile and mistaken manifests against the real agent, through the three
// routes that apply them: files that are not manifest files (devices, FIFOs,
// directories, files over the limit, secrets), paths and URLs that carry what
// they must not show, and bodies that a loader would refuse.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/agent_process.h"
#include "support/http_client.h"
#include "support/loopback_http_server.h"
#include "support/temp_dir.h"

namespace {

using nlohmann::json;
using zorvane::testing::AgentProcess;
using zorvane::testing::HttpReply;
using zorvane::testing::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kJson = "Content-Type: application/json";
constexpr std::size_t kLimit = 10 * 1024 * 1024;

class ManifestInput : public ::testing::Test {
 protected:
  void SetUp() override {
    agent_ = std::make_unique<AgentProcess>(ZORVANE_AGENT_PATH);
    ASSERT_TRUE(agent_->wait_until_serving()) << agent_->output();
  }
  void TearDown() override {
    agent_->signal(SIGTERM);
    EXPECT_NE(agent_->wait_exit(), -1) << agent_->output();
  }

  HttpReply post(const std::string& path, const json& body) { return post_text(path, body.dump()); }
  HttpReply post_text(const std::string& path, const std::string& body) {
    // A manifest at the body limit (10 MiB) is read, parsed and recorded before
    // its answer: the time that takes on a busy machine under the sanitizer,
    // three times over.
    return zorvane::testing::http_request(agent_->port(), path, {"POST", {kJson}, body, false, std::chrono::seconds(30)});
  }
  HttpReply post_file(const std::string& file) { return post("/api/manifest/file", json{{"path", file}}); }
  long status_code() { return zorvane::testing::http_request(agent_->port(), "/api/orchestrator/status").status; }
  std::string error_of(const HttpReply& reply) {
    const json body = json::parse(reply.body, nullptr, false);
    return body.is_object() && body.contains("error") ? body["error"].get<std::string>() : reply.body;
  }

  std::unique_ptr<AgentProcess> agent_;
  TempDir files_;
};

std::string file_error(const std::string& path, const std::string& why) {
  return "Failed to set manifest from file: File system error at '" + path + "': Failed to read manifest file: " + why;
}

// A device that never ends, a FIFO nobody writes, a directory and a file one
// byte over the limit: each refused at once, without a read, while the other
// routes go on answering. Before, the device was read without end, the FIFO
// pinned a blocking worker for ever (enough of them froze the agent) and a
// large file was read whole.
TEST_F(ManifestInput, OnlyARegularFileWithinTheBodyLimitIsReadAndEveryOtherIsRefusedAtOnce) {
  const std::string fifo = (files_ / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string dir = (files_ / "dir").string();
  std::filesystem::create_directory(dir);
  const std::string manifest = json{{"version", "big"}, {"services", json::object()}}.dump();
  const std::string over = (files_ / "over.json").string();
  zorvane::testing::write_file(over, manifest + std::string(kLimit + 1 - manifest.size(), ' '));
  const std::string exact = (files_ / "exact.json").string();
  zorvane::testing::write_file(exact, manifest + std::string(kLimit - manifest.size(), ' '));
  const std::string link = (files_ / "link.json").string();
  std::filesystem::create_symlink(exact, link);

  struct Case {
    std::string path;
    std::string why;  // empty: applied
  };
  const std::vector<Case> cases = {
      {"/dev/zero", "not a regular file"},
      {"/dev/urandom", "not a regular file"},
      {fifo, "not a regular file"},
      {dir, "not a regular file"},
      {over, "file is larger than 10485760 bytes"},
      {exact, ""},
      {link, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    HttpReply reply = post_file(c.path);
    if (c.why.empty()) {
      EXPECT_EQ(reply.status, 200) << reply.body;
    } else {
      EXPECT_EQ(reply.status, 400) << reply.error;
      EXPECT_EQ(error_of(reply), file_error(c.path, c.why));
    }
    EXPECT_EQ(status_code(), 200);
  }

  // More FIFO requests at once than the blocking pool has workers; the
  // status route answers while they are made, and each is refused.
  std::vector<std::future<HttpReply>> pending;
  for (int i = 0; i < 24; ++i) pending.push_back(std::async(std::launch::async, [&] { return post_file(fifo); }));
  EXPECT_EQ(status_code(), 200);
  for (auto& p : pending) {
    HttpReply reply = p.get();
    EXPECT_EQ(reply.status, 400) << reply.error;
  }
  EXPECT_EQ(status_code(), 200);
}

// A file that is not a manifest is refused with its name, the place and what
// was expected there, never with its content: before, the parser's message
// quoted it (a one-line token file came back whole).
TEST_F(ManifestInput, AReaderErrorForAFileNamesThePlaceAndNeverTheContent) {
  struct Case {
    std::string name;
    std::string content;
    std::string said;  // the whole text after "Failed to set manifest from file: "
  };
  const std::string secret = "s3cr3t-t0ken";
  const std::string head = "version: '1'\nservices:\n  web:\n    label: Web\n    source: http://127.0.0.1:9/a.zip\n";
  const std::vector<Case> cases = {
      {"token", secret + "\n", "invalid type: string, expected struct Manifest at line 1 column 1"},
      {"number", "987654321\n", "invalid type: integer, expected struct Manifest at line 1 column 1"},
      {"variant", head + "    type: " + secret + "\n",
       "unknown variant, expected `binary` or `static` at line 6 column 11"},
      {"env", head + "    type: binary\n    binary: bin/x\n    env:\n      TOKEN: 987654321\n",
       "invalid type: integer, expected a string at line 9 column 14"},
      {"anchor", "version: *" + secret + "\nservices: {}\n", "unknown anchor at line 1 column 10"},
      {"applied_at", "version: '1'\nservices: {}\napplied_at: '" + secret + "'\n",
       "invalid RFC 3339 date-time: premature end of input or invalid date at line 3 column 13"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = (files_ / (c.name + ".yaml")).string();
    zorvane::testing::write_file(path, c.content);
    HttpReply reply = post_file(path);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(error_of(reply), "Failed to set manifest from file: Manifest error: Failed to parse as JSON or YAML: " +
                                   path + ": " + c.said);
    EXPECT_THAT(reply.body, Not(HasSubstr(secret)));
    EXPECT_THAT(reply.body, Not(HasSubstr("987654321")));
  }
  // A NUL ends the path for the system: "/etc/passwd\0.json" would read /etc/passwd.
  const std::string nul_path = std::string("/etc/passwd") + '\0' + ".json";
  HttpReply nul = post_file(nul_path);
  EXPECT_EQ(nul.status, 400);
  EXPECT_EQ(error_of(nul), "Paths with NUL characters are not allowed");
  EXPECT_THAT(agent_->output(), Not(HasSubstr(secret)));
}

// A URL's user information is a password: neither the answer nor the log
// shows it.
TEST_F(ManifestInput, AUrlIsShownWithoutItsUserInformation) {
  zorvane::testing::LoopbackHttpServer web;
  const std::string plain = web.url("/missing");
  const std::string with_userinfo = "http://alice:pa55word@" + plain.substr(std::string("http://").size());
  HttpReply reply = post("/api/manifest/url", json{{"url", with_userinfo}});
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(error_of(reply), "Failed to set manifest from URL: Network error: HTTP 404 Not Found from '" + plain + "'");
  EXPECT_TRUE(agent_->wait_for_output("Loading manifest from URL: " + plain + " (timeout: 3s)")) << agent_->output();
  EXPECT_THAT(agent_->output(), Not(HasSubstr("pa55word")));
}

// The body route refuses what the file route refuses, with the same texts:
// before, such services were applied and logged an ERROR on every pass.
TEST_F(ManifestInput, TheBodyRouteValidatesAsTheLoadersDo) {
  auto service = [](json restart = json::object()) {
    json s = {{"label", "L"}, {"source", "http://127.0.0.1:9/a.zip"}, {"type", "static"}, {"port", 9}};
    if (!restart.empty()) s["restart"] = restart;
    return s;
  };
  struct Case {
    std::string key;
    json service;
    std::string said;  // a part of the error
  };
  const std::string invalid_name = "has an invalid name: names must be a single path component";
  const std::vector<Case> cases = {
      {"a/b", service(), invalid_name},
      {"..", service(), invalid_name},
      {".", service(), invalid_name},
      {"", service(), invalid_name},
      {std::string("a") + '\0' + "b", service(), invalid_name},
      {std::string(10000, 'n'), service(), invalid_name},
      {"web", service({{"delay", "-1s"}}), "Invalid restart delay configuration '-1s'"},
      {"web", service({{"max_delay", "1e100s"}}), "Invalid restart max_delay configuration '1e100s'"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.said + " " + c.key.substr(0, 20));
    const json manifest = {{"version", "v" + std::to_string(n)}, {"services", {{c.key, c.service}}}};
    HttpReply body = post("/api/manifest", manifest);
    EXPECT_EQ(body.status, 400) << body.body;
    const std::string path = (files_ / ("m" + std::to_string(n++) + ".json")).string();
    zorvane::testing::write_file(path, manifest.dump());
    HttpReply file = post_file(path);
    EXPECT_EQ(file.status, 400) << file.body;
    const std::string body_error = error_of(body);
    const std::string file_error = error_of(file);
    ASSERT_TRUE(body_error.starts_with("Failed to set manifest: ")) << body_error;
    ASSERT_TRUE(file_error.starts_with("Failed to set manifest from file: ")) << file_error;
    EXPECT_EQ(body_error.substr(std::string("Failed to set manifest: ").size()),
              file_error.substr(std::string("Failed to set manifest from file: ").size()));
    EXPECT_THAT(body_error, HasSubstr(c.said));
  }
  EXPECT_EQ(zorvane::testing::http_request(agent_->port(), "/api/manifest").status, 404) << "nothing was applied";
}

// A body that does not fit keeps the text clients match, gives the reader's
// reason in "details" and logs it at INFO; before, the reason was nowhere.
TEST_F(ManifestInput, ABodyThatDoesNotFitGivesItsReasonInDetails) {
  struct Case {
    std::string body;
    std::string details;
  };
  const std::vector<Case> cases = {
      {R"({"version":1,"services":{}})", "invalid type: integer `1`, expected a string at line 1 column 13"},
      {R"({"version":"1","services":{"web":{"source":"http://x/a.zip","type":"static","port":9}}})",
       "missing field `label` at line 1 column 34"},
      {R"({"version":"1"})", "missing field `services` at line 1 column 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    HttpReply reply = post_text("/api/manifest", c.body);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(json::parse(reply.body),
              (json{{"error", "Failed to set manifest: Invalid manifest format"}, {"details", c.details}}));
    EXPECT_TRUE(agent_->wait_for_output("Manifest rejected: " + c.details)) << agent_->output();
  }
}

}  // namespace
