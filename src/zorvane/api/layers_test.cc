// The layer stack over a loopback port: CORS, the access key, the local
// guard against pages of other sites, the time-out whose work goes on.
#include "zorvane/api/layers.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "support/api_routes.h"
#include "support/api_server.h"
#include "support/h2_client.h"
#include "support/http_client.h"
#include "support/run_async.h"
#include "zorvane/api/api_config.h"
#include "zorvane/log/log.h"

namespace zorvane::api {
namespace {

using testing::ApiServerHarness;
using testing::FakeProbeSource;
using testing::http_request;
using testing::HttpRequest;

constexpr std::string_view kVaryValue = "origin,access-control-request-method,access-control-request-headers";

ApiServerConfig config_with(std::optional<std::string> origins, std::optional<std::string> key = std::nullopt) {
  ApiServerConfig config = testing::test_api_config();
  config.cors_origins = std::move(origins);
  config.api_key = std::move(key);
  return config;
}

Router routes() { return testing::framework_test_routes(std::make_shared<FakeProbeSource>()); }

HttpRequest with(std::string method, std::vector<std::string> headers = {}) {
  HttpRequest r;
  r.method = std::move(method);
  r.headers = std::move(headers);
  return r;
}

TEST(ApiConfig, DefaultsAndOriginList) {
  const ApiServerConfig config;
  EXPECT_EQ(config.bind_address(), "127.0.0.1:7333");
  EXPECT_EQ(config.cors_origins, std::string(kWebViewOrigin));
  EXPECT_FALSE(config.api_key.has_value());
  EXPECT_TRUE(config.enable_tracing);

  auto list = parse_cors_origins("http://a.test, http://b.test,,");
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(list.value(), (std::vector<std::string>{"http://a.test", "http://b.test", "", ""}));
  auto with_control = parse_cors_origins("http://a.test,bad\x01origin");
  ASSERT_TRUE(with_control.ok());
  EXPECT_EQ(with_control.value(), (std::vector<std::string>{"http://a.test"}));
  EXPECT_FALSE(parse_cors_origins("http://a.test, *").ok());
}

TEST(ApiConfig, StarInTheOriginListIsRefusedWhenTheServerBinds) {
  ApiServerHarness server(config_with("http://a.test,*"), routes());
  ASSERT_TRUE(server.bind_error().has_value());
  EXPECT_NE(server.bind_error()->to_string().find("\"*\""), std::string::npos);
}

TEST(Cors, HeadersByOriginListOnEveryKindOfAnswer) {
  struct Case {
    std::optional<std::string> origins;  // the setting
    std::string method;
    std::string target;
    std::optional<std::string> origin;  // the request's Origin
    long status;
    std::optional<std::string> allow_origin;  // expected Access-Control-Allow-Origin
  };
  const std::string web(kWebViewOrigin);
  const std::vector<Case> cases = {
      {web, "GET", "/livez", web, 200, web},
      {web, "GET", "/nope", web, 404, web},
      {web, "PUT", "/livez", web, 405, web},
      {web, "GET", "/livez", std::nullopt, 200, std::nullopt},
      {web, "OPTIONS", "/livez", "http://other.test", 200, std::nullopt},
      {std::nullopt, "GET", "/livez", "http://other.test", 200, "*"},
      {std::nullopt, "GET", "/nope", std::nullopt, 404, "*"},
      {"http://a.test, http://b.test,,", "GET", "/livez", "http://b.test", 200, "http://b.test"},
      {"http://a.test, http://b.test,,", "OPTIONS", "/livez", "http://c.test", 200, std::nullopt},
      {"http://a.test, http://b.test,,", "OPTIONS", "/livez", "", 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origins.value_or("(any)") + " " + c.method + " " + c.target + " origin=" + c.origin.value_or("-"));
    ApiServerHarness server(config_with(c.origins), routes());
    std::vector<std::string> headers;
    if (c.origin) headers.push_back("Origin: " + *c.origin);
    // An empty header value needs curl's "Name;" form.
    if (c.origin && c.origin->empty()) headers.back() = "Origin;";
    const auto reply = http_request(server.port(), c.target, with(c.method, headers));
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.header("vary"), kVaryValue);
    EXPECT_EQ(reply.has("access-control-allow-origin"), c.allow_origin.has_value());
    if (c.allow_origin) {
      EXPECT_EQ(reply.header("access-control-allow-origin"), *c.allow_origin);
    }
  }
}

TEST(Cors, EveryOptionsRequestIsAPreflightAnsweredByTheLayer) {
  // With a key set, a page must be allowed to send it.
  for (const auto& [key, allowed_headers] : std::vector<std::pair<std::optional<std::string>, std::string>>{
           {"secret", "content-type,authorization,x-api-key"}, {std::nullopt, "content-type,authorization"}}) {
    SCOPED_TRACE(key ? "key set" : "no key");
    ApiServerHarness server(config_with(std::nullopt, key), routes());
    for (const std::string target : {"/nope", "/livez", "/api/services/overrides", "/api/orchestrator/start"}) {
      SCOPED_TRACE(target);
      const auto reply = http_request(
          server.port(), target,
          with("OPTIONS", {"Origin: http://x.test", "Access-Control-Request-Method: POST",
                           "Access-Control-Request-Headers: x-api-key"}));
      EXPECT_EQ(reply.status, 200);  // no key, yet not 401; an unknown path, yet not 404
      EXPECT_EQ(reply.body, "");
      EXPECT_EQ(reply.header("access-control-allow-origin"), "*");
      EXPECT_EQ(reply.header("access-control-allow-methods"), "GET,POST,DELETE");
      EXPECT_EQ(reply.header("access-control-allow-headers"), allowed_headers);
      EXPECT_EQ(reply.header("access-control-max-age"), "3600");
      EXPECT_EQ(reply.header("vary"), kVaryValue);
      EXPECT_FALSE(reply.has("access-control-allow-credentials"));
    }
  }
  ApiServerHarness server(config_with(std::nullopt, "secret"), routes());
  EXPECT_FALSE(http_request(server.port(), "/nope", with("OPTIONS")).has("allow"));
  EXPECT_EQ(http_request(server.port(), "/api/services/overrides", with("OPTIONS")).header("allow"),
            "GET,HEAD,POST,DELETE");
}

TEST(ApiKey, OnlyTheExactKeyPasses) {
  ApiServerHarness server(config_with(std::nullopt, "Secret-K3y"), routes());
  struct Case {
    std::vector<std::string> headers;
    std::string target;
    long status;
  };
  const std::vector<Case> cases = {
      {{}, "/livez", 401},
      {{"X-API-Key: Secret-K3y"}, "/livez", 200},
      {{"x-api-key: Secret-K3y"}, "/livez", 200},
      {{"X-API-Key: secret-k3y"}, "/livez", 401},
      {{"X-API-Key: Secret-K3"}, "/livez", 401},
      {{"X-API-Key: Secret-K3yy"}, "/livez", 401},
      {{"X-API-Key: Secret-K3y "}, "/livez", 200},  // the client trims trailing blanks itself
      {{"X-API-Key: Secr\xc3\xa9t-K3y"}, "/livez", 401},
      {{"X-API-Key: wrong", "X-API-Key: Secret-K3y"}, "/livez", 401},  // the first header counts
      {{}, "/nope", 401},
      {{"X-API-Key: Secret-K3y"}, "/nope", 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " " + (c.headers.empty() ? "(no key)" : c.headers.front()));
    const auto reply = http_request(server.port(), c.target, with("GET", c.headers));
    EXPECT_EQ(reply.status, c.status);
    if (c.status == 401) {
      EXPECT_EQ(reply.body, "");
      EXPECT_EQ(reply.header("vary"), kVaryValue);
    }
  }
}

TEST(ApiKey, KeyNeverReachesTheLog) {
  zorvane::log::CaptureSink sink;
  {
    ApiServerHarness server(config_with(std::nullopt, "Secret-K3y"), routes());
    (void)http_request(server.port(), "/livez", with("GET", {"X-API-Key: Secret-K3y"}));
    (void)http_request(server.port(), "/livez", with("GET", {"X-API-Key: Secret-K3yWRONG"}));
  }
  EXPECT_TRUE(sink.contains(zorvane::log::Level::Debug, "Request finished"));
  EXPECT_FALSE(sink.contains_text("Secret-K3y"));
  for (const auto& e : sink.events()) {
    for (const auto& f : e.fields) EXPECT_EQ(f.value.find("Secret-K3y"), std::string::npos) << e.line();
  }
}

TEST(LocalGuard, RefusesRebindingHostsAndForeignOrigins) {
  struct Case {
    std::optional<std::string> origins;
    std::string method;
    std::string target;
    std::vector<std::string> headers;  // "{port}" stands for the bound port
    long status;
  };
  const std::string web(kWebViewOrigin);
  const std::vector<Case> cases = {
      {web, "GET", "/livez", {}, 200},  // curl's own Host: 127.0.0.1:{port}
      {web, "GET", "/livez", {"Host: localhost:{port}"}, 200},
      {web, "GET", "/livez", {"Host: LocalHost"}, 200},
      {web, "GET", "/livez", {"Host: [::1]:{port}"}, 200},
      {web, "GET", "/livez", {"Host: 127.0.0.1"}, 200},
      {web, "GET", "/livez", {"Host: evil.example:{port}"}, 403},
      {web, "GET", "/livez", {"Host: evil.example"}, 403},
      {web, "GET", "/livez", {"Host: localhost.evil.example:{port}"}, 403},
      {web, "GET", "/livez", {"Host: 127.0.0.1:1"}, 403},
      {web, "GET", "/livez", {"Host: 127.0.0.1:"}, 403},
      {web, "GET", "/livez", {"Host: [::1]x"}, 400},  // not a Host value at all: the HTTP core refuses it first
      {web, "OPTIONS", "/livez", {"Host: evil.example"}, 403},
      {web, "POST", "/api/orchestrator/stop", {"Origin: http://evil.example"}, 403},
      {web, "GET", "/api/services", {"Origin: http://evil.example"}, 403},
      {web, "POST", "/api/orchestrator/stop", {"Origin: " + web}, 200},
      {web, "POST", "/api/orchestrator/stop", {}, 200},
      {web, "OPTIONS", "/api/orchestrator/stop", {"Origin: http://evil.example"}, 200},
      {std::nullopt, "POST", "/api/orchestrator/stop", {"Origin: http://evil.example"}, 200},
      {std::nullopt, "GET", "/livez", {"Host: evil.example"}, 403},
      // Two Origin fields, as two Host fields, are refused whatever they say.
      {web, "POST", "/api/orchestrator/stop", {"Origin: " + web, "Origin: http://evil.example"}, 403},
      {web, "GET", "/livez", {"Origin: " + web, "origin: " + web}, 403},
      {web, "OPTIONS", "/livez", {"Origin: " + web, "Origin: http://evil.example"}, 403},
      {std::nullopt, "POST", "/api/orchestrator/stop", {"Origin: http://a.test", "Origin: http://b.test"}, 403},
  };
  for (const auto& c : cases) {
    ApiServerHarness server(config_with(c.origins), routes());
    std::vector<std::string> headers;
    for (std::string h : c.headers) {
      if (const size_t at = h.find("{port}"); at != std::string::npos) h.replace(at, 6, std::to_string(server.port()));
      headers.push_back(h);
    }
    SCOPED_TRACE(c.method + " " + c.target + " " + (headers.empty() ? "" : headers.front()));
    const auto reply = http_request(server.port(), c.target, with(c.method, headers));
    EXPECT_EQ(reply.status, c.status);
    if (c.status == 403) {
      EXPECT_EQ(reply.body, "");
    }
  }
}

TEST(LocalGuard, Http2AuthorityIsTheHost) {
  ApiServerHarness server(config_with(std::string(kWebViewOrigin)), routes());
  HttpRequest h2 = with("GET");
  h2.http2_prior_knowledge = true;
  const auto local = http_request(server.port(), "/livez", h2);
  EXPECT_EQ(local.version, 20);
  EXPECT_EQ(local.status, 200);
  h2.headers = {"Host: evil.example"};
  EXPECT_EQ(http_request(server.port(), "/livez", h2).status, 403);
}

TEST(Timeout, AnswersInTimeAndTheWorkRunsToItsEnd) {
  auto slow = std::make_shared<testing::SlowWork>();
  ApiLimits limits;
  limits.request_timeout = std::chrono::milliseconds(300);
  ApiServerHarness server(testing::test_api_config(),
                          testing::framework_test_routes(std::make_shared<FakeProbeSource>(), slow), limits);
  const auto reply = http_request(server.port(), "/test/slow", with("POST"));
  EXPECT_EQ(reply.status, 408);
  EXPECT_EQ(reply.body, "");
  EXPECT_FALSE(reply.has("content-type"));
  EXPECT_EQ(slow->started.load(), 1);
  EXPECT_EQ(slow->finished.load(), 0);  // answered while the work still waits
  // The work was not abandoned with the answer: released, it reaches its end.
  slow->release.cancel();
  const auto give_up = std::chrono::steady_clock::now() + testing::kHangGuard;
  while (slow->finished.load() == 0 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(slow->finished.load(), 1);
  // A fast request on the same server is answered normally.
  EXPECT_EQ(http_request(server.port(), "/livez").status, 200);
}

// What the HTTP core answers itself once it has read a head: a body that
// stops half-way (the time-out covers the body; on HTTP/1.1, and on an
// HTTP/2 stream), a transfer coding it does not decode, a framing it cannot
// trust. Each carries the layers' CORS fields and "Vary" like every answer
// (else a page sees a network error), the connection closes after it (the
// HTTP/2 stream alone ends), and no handler runs: neither the refused
// request's nor the one smuggled behind it.
TEST(Timeout, WhatTheCoreRefusesIsAnsweredWithTheLayersFieldsAndNoHandlerRuns) {
  auto slow = std::make_shared<testing::SlowWork>();
  ApiLimits limits;
  limits.request_timeout = std::chrono::milliseconds(300);
  const std::string web(kWebViewOrigin);
  ApiServerHarness server(config_with(web), testing::framework_test_routes(std::make_shared<FakeProbeSource>(), slow),
                          limits);
  const std::string head =
      "POST /test/slow HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: " + web + "\r\nContent-Type: application/json\r\n";
  const std::string smuggled = "POST /test/slow HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n";
  const struct {
    const char* name;
    std::string bytes;
    std::string status;
  } rows[] = {
      {"half a body", head + "Content-Length: 100\r\n\r\n{\"half\": \"of the body", "408"},
      {"gzip", head + "Transfer-Encoding: gzip\r\n\r\n" + smuggled, "501"},
      {"identity", head + "Transfer-Encoding: identity\r\n\r\n" + smuggled, "501"},
      {"chunked not last", head + "Transfer-Encoding: chunked, gzip\r\n\r\n" + smuggled, "400"},
      {"beside Content-Length",
       head + "Transfer-Encoding: gzip\r\nContent-Length: " + std::to_string(smuggled.size()) + "\r\n\r\n" + smuggled,
       "400"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    testing::RawConnection c(server.port());
    ASSERT_TRUE(c.send(row.bytes));
    std::string got;
    EXPECT_TRUE(c.wait_closed(testing::kHangGuard, &got));
    EXPECT_TRUE(got.starts_with("HTTP/1.1 " + row.status + " ")) << got;
    EXPECT_NE(got.find("\r\naccess-control-allow-origin: " + web + "\r\n"), std::string::npos) << got;
    EXPECT_NE(got.find("\r\nvary: " + std::string(kVaryValue) + "\r\n"), std::string::npos) << got;
    EXPECT_EQ(got.find("HTTP/1.1 ", 1), std::string::npos) << got;
  }
  const testing::H2Answer h2 = testing::h2_request_with_partial_body(
      server.port(), "POST", "/test/slow", {{"origin", web}, {"content-type", "application/json"}}, "{\"half",
      100, testing::kHangGuard);
  EXPECT_EQ(h2.status, 408);
  EXPECT_EQ(h2.header("access-control-allow-origin"), web);
  EXPECT_EQ(h2.header("vary"), kVaryValue);
  EXPECT_EQ(h2.body, "");
  EXPECT_TRUE(h2.stream_closed);
  EXPECT_FALSE(h2.connection_closed);
  EXPECT_EQ(slow->started.load(), 0);
  EXPECT_EQ(http_request(server.port(), "/livez").status, 200);
}

// Waits (hang-guarded) until `done` holds.
template <class Done>
bool eventually(Done done) {
  const auto give_up = std::chrono::steady_clock::now() + testing::kHangGuard;
  while (!done() && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

std::string field(const log::Event& event, std::string_view name) {
  for (const auto& f : event.fields) {
    if (f.name == name) return f.value;
  }
  return "<absent>";
}

TEST(Timeout, TheLateAnswerIsLoggedAndThe408IsAnAnswerLikeAnyOther) {
  log::CaptureSink sink;
  auto slow = std::make_shared<testing::SlowWork>();
  ApiLimits limits;
  limits.request_timeout = std::chrono::milliseconds(200);
  ApiServerHarness server(testing::test_api_config(),
                          testing::framework_test_routes(std::make_shared<FakeProbeSource>(), slow), limits);
  const std::string web(kWebViewOrigin);
  const auto reply = http_request(server.port(), "/test/slow?x=1", with("POST", {"Origin: " + web}));
  EXPECT_EQ(reply.status, 408);
  // The outer layers still see the request that timed out.
  EXPECT_EQ(reply.header("access-control-allow-origin"), web);
  EXPECT_EQ(reply.header("vary"), kVaryValue);
  EXPECT_TRUE(sink.contains(log::Level::Debug, "Request finished"));
  EXPECT_FALSE(sink.contains(log::Level::Warn, "Request finished after its time-out"));
  slow->release.cancel();
  ASSERT_TRUE(eventually([&] { return sink.contains(log::Level::Warn, "Request finished after its time-out"); }));
  for (const auto& e : sink.events()) {
    if (e.message != "Request finished after its time-out") continue;
    EXPECT_EQ(e.target, "zorvane::api::timeout");
    EXPECT_EQ(field(e, "method"), "POST");
    EXPECT_EQ(field(e, "path"), "/test/slow");
    EXPECT_EQ(field(e, "status"), "200");
    EXPECT_GE(std::stoi(field(e, "elapsed_ms")), 150);
  }
}

TEST(Timeout, WorkThatWaitsAndEndsInTimeGivesItsOwnAnswer) {
  auto slow = std::make_shared<testing::SlowWork>();
  ApiLimits limits;
  limits.request_timeout = testing::kHangGuard;
  ApiServerHarness server(testing::test_api_config(),
                          testing::framework_test_routes(std::make_shared<FakeProbeSource>(), slow), limits);
  std::thread releaser([&] {
    if (eventually([&] { return slow->started.load() == 1; })) slow->release.cancel();
  });
  const auto reply = http_request(server.port(), "/test/slow", with("POST"));
  releaser.join();
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "slow done");
  EXPECT_EQ(slow->finished.load(), 1);
}

// A route registered with extra time (the routes that stop a service) is
// answered with its own outcome when the work ends after the plain request
// time-out but within its allowance: a stop that worked is no 408.
TEST(Timeout, ARouteWithExtraTimeIsAnsweredWithItsOutcomeAfterThePlainTimeOut) {
  auto slow = std::make_shared<testing::SlowWork>();
  slow->extra_time = testing::kHangGuard;
  ApiLimits limits;
  limits.request_timeout = std::chrono::milliseconds(100);
  ApiServerHarness server(testing::test_api_config(),
                          testing::framework_test_routes(std::make_shared<FakeProbeSource>(), slow), limits);
  std::thread releaser([&] {
    if (!eventually([&] { return slow->started.load() == 1; })) return;
    // Well past the plain time-out before the work ends.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    slow->release.cancel();
  });
  const auto reply = http_request(server.port(), "/test/slow", with("POST"));
  releaser.join();
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "slow done");
}

TEST(Timeout, AHandlerThatThrowsIsAnswered500AndLogged) {
  // Whichever kind: a coroutine, or an instant handler answered without one.
  Router router;
  router.add("GET", "/waiting", [](RouteRequest&) -> boost::asio::awaitable<http::Response> {
    throw std::runtime_error("handler broke");
    co_return http::Response::empty(200);
  });
  router.add("GET", "/instant", [](RouteRequest&) -> http::Response { throw std::runtime_error("handler broke"); });
  ApiServerHarness server(testing::test_api_config(), std::move(router));
  for (const char* path : {"/waiting", "/instant"}) {
    SCOPED_TRACE(path);
    log::CaptureSink sink;
    const auto reply = http_request(server.port(), path);
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.body, "");
    bool logged = false;
    for (const auto& e : sink.events()) {
      if (e.message == "Request handler failed") logged = field(e, "error").find("handler broke") != std::string::npos;
    }
    EXPECT_TRUE(logged);
    EXPECT_TRUE(sink.contains(log::Level::Error, "Request failed"));  // tracing sees the 500
  }
}

// A route that naps for 0 to 1.5 ms (by request number), so that its end
// falls on either side of a short time-out and, the connections having no
// strand, on any thread while the caller arms its timer or gives up.
Router napping_routes(std::atomic<int>& answered) {
  Router router;
  router.add("GET", "/nap", [&answered](RouteRequest&) -> boost::asio::awaitable<http::Response> {
    static std::atomic<int> count{0};
    const auto nap = std::chrono::microseconds(100 * (count++ % 16));
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, nap);
    (void)co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    ++answered;
    co_return http::Response::with_text(200, "text/plain", "napped");
  });
  return router;
}

// Sends `per_client` requests from each of 8 threads; the replies' statuses.
std::map<unsigned, int> nap_from_many_clients(uint16_t port, int per_client) {
  std::mutex mu;
  std::map<unsigned, int> statuses;
  std::vector<std::thread> clients;
  for (int c = 0; c < 8; ++c) {
    clients.emplace_back([&] {
      for (int i = 0; i < per_client; ++i) {
        const auto reply = http_request(port, "/nap");
        std::lock_guard lock(mu);
        ++statuses[reply.status];
        if (reply.status == 200 && reply.body != "napped") ++statuses[0];  // a 200 without the work's answer
      }
    });
  }
  for (auto& t : clients) t.join();
  return statuses;
}

TEST(Timeout, WorkEndingOnAnotherThreadIsAnsweredOnceEitherWay) {
  {
    // Around the limit: each request is the work's answer or a 408, and each
    // 408 is followed by exactly one late answer's WARN.
    log::CaptureSink sink;
    std::atomic<int> answered{0};
    ApiLimits limits;
    limits.request_timeout = std::chrono::milliseconds(1);
    ApiServerHarness server(testing::test_api_config(), napping_routes(answered), limits);
    const auto statuses = nap_from_many_clients(server.port(), 40);
    EXPECT_EQ(statuses.count(0), 0u);
    const int ok = statuses.count(200) ? statuses.at(200) : 0;
    const int late = statuses.count(408) ? statuses.at(408) : 0;
    EXPECT_EQ(ok + late, 320);
    ASSERT_TRUE(eventually([&] { return answered.load() == 320; }));
    const auto warned = [&] {
      int n = 0;
      for (const auto& e : sink.events()) n += e.message == "Request finished after its time-out";
      return n;
    };
    ASSERT_TRUE(eventually([&] { return warned() >= late; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(warned(), late);
  }
  {
    // Far from the limit: every request gets the work's own answer, and
    // promptly, though the work ends on whatever thread its timer fires on.
    std::atomic<int> answered{0};
    ApiLimits limits;
    limits.request_timeout = testing::kHangGuard;
    ApiServerHarness server(testing::test_api_config(), napping_routes(answered), limits);
    const auto start = std::chrono::steady_clock::now();
    const auto statuses = nap_from_many_clients(server.port(), 40);
    EXPECT_EQ(statuses.size(), 1u);
    EXPECT_EQ(statuses.count(200) ? statuses.at(200) : 0, 320);
    // A wait that missed the work's end would sit out the whole limit.
    EXPECT_LT(std::chrono::steady_clock::now() - start, testing::kHangGuard / 2);
  }
}

}  // namespace
}  // namespace zorvane::api
