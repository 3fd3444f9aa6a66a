#include "zorvane/utils/curl_library.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/loopback_http_server.h"
#include "zorvane/utils/downloader.h"

namespace zorvane {
namespace {

using testing::CannedResponse;
using testing::LoopbackHttpServer;
using namespace std::chrono_literals;

// Waits until the pages were let go more than `count` times, at most `limit`.
bool wait_releases_above(int count, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (curl::releases() <= count) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Transfers work after the library's pages were let go, time and again; an
// open handle holds the release back however long it stays open.
TEST(CurlLibrary, TransfersWorkAfterEachReleaseAndAnOpenHandleHoldsItBack) {
  LoopbackHttpServer server;
  CannedResponse r;
  r.headers.emplace_back("Content-Type", "text/plain");
  r.body = "hello";
  server.route("/a", r);
  curl::set_release_delay(100ms);
  struct Restore {
    ~Restore() { curl::set_release_delay(curl::kReleaseDelay); }
  } restore;

  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const int before = curl::releases();
    auto d = Downloader::create();
    ASSERT_TRUE(d) << d.error().message();
    auto text = d->download_text_blocking(server.url("/a"));
    ASSERT_TRUE(text) << text.error().message();
    EXPECT_EQ(*text, "hello");
    ASSERT_TRUE(wait_releases_above(before, 30s)) << "no release once no handle was open";
  }

  const int before = curl::releases();
  CURL* held = curl::easy_init();
  ASSERT_NE(held, nullptr);
  std::this_thread::sleep_for(300ms);  // three times the delay
  EXPECT_EQ(curl::releases(), before) << "released while a handle was open";
  curl::easy_cleanup(held);
  EXPECT_TRUE(wait_releases_above(before, 30s));
}

}  // namespace
}  // namespace zorvane
