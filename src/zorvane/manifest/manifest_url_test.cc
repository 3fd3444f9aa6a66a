/*
 * Loads manifests from a loopback HTTP server through the blocking call and through the coroutine
 * on a runtime. Canned responses stand for the situations of interest: other charsets, an error
 * status, a redirect, a body that stalls and a body that is no manifest. The tests check the
 * resulting source, the exact start of error messages and the log line, and that a cancelled load
 * closes its connection.
 */
#include <gtest/gtest.h>

#include "support/loopback_http_server.h"
#include "support/run_async.h"
#include "zorvane/runtime/with_timeout.h"
#include "zorvane/log/log.h"
#include "zorvane/manifest/manifest.h"

namespace zorvane::manifest {
namespace {

using testing::CannedResponse;
using testing::LoopbackHttpServer;
using namespace std::chrono_literals;

// The "source" in the document is there to be replaced by the URL.
constexpr const char* kJson =
    R"({"version":"7","source":"elsewhere","services":{"web":{"label":"W","source":"https://h/w","type":"binary","binary":"b"}}})";

TEST(ManifestUrl, LoadsJsonAndYamlInOtherCharsetsWithTheUrlAsSource) {
  LoopbackHttpServer server;
  CannedResponse json;
  json.headers.emplace_back("Content-Type", "application/json");
  json.body = kJson;
  server.route("/m.json", json);
  CannedResponse yaml;
  yaml.headers.emplace_back("Content-Type", "application/yaml; charset=windows-1252");
  // In windows-1252 the byte 0xE9 is an accented e, but it is not valid UTF-8 here. The load
  // succeeds only if the charset in the header is applied, and the label then holds the two bytes
  // C3 A9.
  yaml.body = "version: '2'\nservices:\n  cafe:\n    label: Caf\xE9\n    source: https://h/c\n    type: static\n    port: 80\n";
  server.route("/m.yaml", yaml);

  log::CaptureSink logs;
  auto m = Manifest::load_url(server.url("/m.json"), Manifest::kUrlTimeout);
  ASSERT_TRUE(m.ok()) << m.error();
  EXPECT_EQ(m.value().version, "7");
  EXPECT_EQ(m.value().source, server.url("/m.json"));
  EXPECT_TRUE(logs.contains(log::Level::Info, "Loading manifest from URL: " + server.url("/m.json") + " (timeout: 3s)"));

  auto y = Manifest::load_url(server.url("/m.yaml"), 1500ms);
  ASSERT_TRUE(y.ok()) << y.error();
  EXPECT_EQ(y.value().services.at("cafe").label, "Caf\xC3\xA9");
  EXPECT_TRUE(logs.contains(log::Level::Info, "Loading manifest from URL: " + server.url("/m.yaml") + " (timeout: 1.5s)"));
}

TEST(ManifestUrl, PassesDownloadAndSchemeFailuresThrough) {
  LoopbackHttpServer server;
  CannedResponse to_file;
  to_file.status = 302;
  to_file.reason = "Found";
  to_file.headers.emplace_back("Location", "file:///etc/hostname");
  server.route("/to-file", to_file);
  CannedResponse stall;
  stall.body = "{\"version\":";
  // The server sends the start of the body and then stops, so the 300 ms limit is what ends this
  // load, as a failure to read the response.
  stall.stall_body = true;
  server.route("/stall", stall);
  CannedResponse not_a_manifest;
  not_a_manifest.body = "[1, 2]";
  server.route("/list", not_a_manifest);

  struct Case {
    std::string url;
    std::string prefix;
  };
  // The upper-case scheme is refused just like ftp. "/list" downloads well and is valid JSON, so
  // it fails as a manifest error and not a network one.
  const Case cases[] = {
      {"ftp://127.0.0.1/m.json", "Configuration error: URL must start with http:// or https://"},
      {"HTTP://127.0.0.1/m.json", "Configuration error: URL must start with http:// or https://"},
      {server.url("/missing"), "Network error: HTTP 404 Not Found from '" + server.url("/missing") + "'"},
      {server.url("/to-file"), "Network error: Failed to download from '" + server.url("/to-file") + "': "},
      {server.url("/stall"), "Network error: Failed to read response from '" + server.url("/stall") + "': "},
      // The body the server gave is not quoted back: the URL, the place and what was expected.
      {server.url("/list"), "Manifest error: Failed to parse as JSON or YAML: " + server.url("/list") +
                                ": invalid type: sequence, expected struct Manifest at line 1 column 1"},
  };
  for (const Case& c : cases) {
    log::CaptureSink logs;
    auto r = Manifest::load_url(c.url, 300ms);
    ASSERT_FALSE(r.ok()) << c.url;
    EXPECT_EQ(r.error().to_string().rfind(c.prefix, 0), 0u) << r.error();
    // The line is expected for refused schemes too, since the event is logged before the scheme is
    // checked.
    EXPECT_TRUE(logs.contains(log::Level::Info, "Loading manifest from URL: " + c.url + " (timeout: 300ms)"));
  }
  // The refused schemes never reached the network.
  for (const std::string& head : server.requests()) EXPECT_EQ(head.find("m.json"), std::string::npos);
}

TEST(ManifestUrl, LoadsOnTheRuntimeAndAbandonsACancelledDownload) {
  LoopbackHttpServer server;
  CannedResponse json;
  json.body = kJson;
  server.route("/m.json", json);
  CannedResponse stall;
  stall.body = "{";
  stall.stall_body = true;
  server.route("/stall", stall);

  runtime::Runtime rt(2);
  log::CaptureSink logs;
  auto m = testing::run_async(rt, Manifest::from_url(server.url("/m.json")));
  ASSERT_TRUE(m.ok()) << m.error();
  EXPECT_EQ(m.value().source, server.url("/m.json"));
  EXPECT_TRUE(logs.contains(log::Level::Info, "Loading manifest from URL: " + server.url("/m.json") + " (timeout: 3s)"));

  // The coroutine reports a bad scheme as an ordinary result, with the same text as the blocking
  // call.
  auto refused = testing::run_async(rt, Manifest::from_url("ftp://127.0.0.1/m.json"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().to_string(), "Configuration error: URL must start with http:// or https://");

  // A time-out around the load cancels it; the transfer on the pool is
  // abandoned and its connection closed, long before its own 60 s.
  auto raced = testing::run_async(
      rt, runtime::with_timeout(100ms, Manifest::from_url_with_timeout(server.url("/stall"), 60s)));
  // An empty result means the 100 ms limit won; a failed download would have given a value that
  // holds an error.
  EXPECT_FALSE(raced.has_value());
  // The connection is closed apart from the time-out's own result, so the test waits for the count
  // to reach 1 instead of reading it once.
  testing::run_async(rt, testing::eventually([&] { return server.closed_by_client() == 1; }));
}

TEST(ManifestSource, OnlyLowerCaseHttpAndHttpsPrefixesAreFetched) {
  struct Case {
    const char* text;
    bool http;
  };
  const Case cases[] = {
      {"http://", true},   {"https://", true},        {"http://h/m.json", true}, {"https://h/m.yaml", true},
      {"HTTP://h", false}, {"Https://h", false},      {"http:/", false},         {"https:/", false},
      {"", false},         {"/etc/m.json", false},    {" http://h", false},      {"file:///m.json", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_http_source(c.text), c.http) << '"' << c.text << '"';
}

}  // namespace
}  // namespace zorvane::manifest
