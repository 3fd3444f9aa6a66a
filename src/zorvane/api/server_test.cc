// The server's life: its two log lines, a port already taken, a stop with an
// idle keep-alive connection open, a request in progress during the stop.
#include "zorvane/api/server.h"

#include <gtest/gtest.h>

#include <thread>

#include "support/api_routes.h"
#include "support/api_server.h"
#include "support/http_client.h"
#include "support/ports.h"
#include "support/run_async.h"
#include "zorvane/log/log.h"

namespace zorvane::api {
namespace {

using testing::ApiServerHarness;
using testing::RawConnection;

Router routes(std::shared_ptr<testing::SlowWork> slow = nullptr) {
  return testing::framework_test_routes(std::make_shared<testing::FakeProbeSource>(), std::move(slow));
}

TEST(ApiServer, StartAndGracefulStopAreLogged) {
  zorvane::log::CaptureSink sink;
  ApiServerConfig config = testing::test_api_config();
  ApiServerHarness server(config, routes());
  ASSERT_FALSE(server.bind_error().has_value());
  EXPECT_TRUE(server.stop().ok());
  EXPECT_TRUE(sink.contains(zorvane::log::Level::Info, "Starting Zorvane API server on " + config.bind_address() +
                                                           " (IPv4/IPv6 with graceful shutdown)"));
  EXPECT_TRUE(sink.contains(zorvane::log::Level::Warn, "API server shut down gracefully"));
  EXPECT_FALSE(testing::accepts_connections(server.port()));
}

TEST(ApiServer, PortInUseIsTheBindErrorAndNothingIsLogged) {
  zorvane::log::CaptureSink sink;
  ApiServerHarness first(testing::test_api_config(), routes());
  ApiServerConfig config = testing::test_api_config();
  config.bind_port = first.port();
  ApiServerHarness second(config, routes());
  ASSERT_TRUE(second.bind_error().has_value());
  EXPECT_NE(second.bind_error()->to_string().find("in use"), std::string::npos) << second.bind_error()->to_string();
  EXPECT_EQ(sink.count(zorvane::log::Level::Info,
                       "Starting Zorvane API server on " + config.bind_address() + " (IPv4/IPv6 with graceful shutdown)"),
            0u);
  EXPECT_EQ(testing::http_request(first.port(), "/livez").status, 200);  // the first one is untouched
}

TEST(ApiServer, StopClosesAnIdleKeepAliveConnectionAtOnce) {
  ApiServerHarness server(testing::test_api_config(), routes());
  RawConnection idle(server.port());
  ASSERT_TRUE(idle.send("GET /livez HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  const std::string answer = idle.read_response(std::chrono::seconds(5));
  ASSERT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
  // The connection stays open and idle. The idle time-out of the core is a
  // minute, longer than the hang guard: a stop that waited for it fails here.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(server.stop().ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, testing::kHangGuard);
  EXPECT_TRUE(idle.wait_closed(std::chrono::seconds(5)));
}

TEST(ApiServer, StopLetsTheRequestInProgressFinish) {
  auto slow = std::make_shared<testing::SlowWork>();
  ApiServerHarness server(testing::test_api_config(), routes(slow));
  RawConnection busy(server.port());
  ASSERT_TRUE(busy.send("POST /test/slow HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n"));
  while (slow->started.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::thread stopper([&] { EXPECT_TRUE(server.stop().ok()); });
  // The stop closes the listener at once and then waits for the request.
  while (testing::accepts_connections(server.port())) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(slow->finished.load(), 0);
  slow->release.cancel();
  const std::string answer = busy.read_response(std::chrono::seconds(10));
  stopper.join();
  EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
  EXPECT_NE(answer.find("slow done"), std::string::npos);
  EXPECT_NE(answer.find("connection: close"), std::string::npos);
}

}  // namespace
}  // namespace zorvane::api
