/*
 * Drives the store's awaitable operations from coroutines and checks them against a real temporary
 * directory. One test takes a single store through save, load, list and remove, each step relying
 * on what the earlier ones left. The other abandons a save, lets go of the store and still expects
 * the marker file.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "support/instance_markers.h"
#include "support/run_async.h"
#include "support/temp_dir.h"
#include "zorvane/reconciler/state/instance_store.h"
#include "zorvane/runtime/runtime.h"
#include "zorvane/runtime/with_timeout.h"

namespace zorvane::reconciler {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

InstanceMarker static_marker(const std::string& name, std::uint16_t port) {
  return testing::static_marker(name, "/cache/" + name + "/extracted", port, utc_now());
}

// EXPECT is used throughout because a failing ASSERT expands to a plain return, which a coroutine
// may not contain.
asio::awaitable<void> round_trip(std::shared_ptr<InstanceStore> store) {
  EXPECT_TRUE((co_await store->save(static_marker("web", 8080))).ok());
  EXPECT_TRUE((co_await store->save(static_marker("docs", 8081))).ok());

  Result<std::optional<InstanceMarker>> web = co_await store->load("web");
  EXPECT_TRUE(web.ok() && web.value() && (*web)->static_info->port == 8080);
  Result<std::optional<InstanceMarker>> none = co_await store->load("absent");
  EXPECT_TRUE(none.ok() && !none.value());

  Result<MarkerListing> all = co_await store->list_markers(false);
  EXPECT_TRUE(all.ok() && (*all)->size() == 2);

  EXPECT_TRUE((co_await store->remove("web")).ok());
  // With the cache allowed, the removal must show even if the listing scanned above answers: of
  // web and docs, docs remains.
  Result<MarkerListing> rest = co_await store->list_markers(true);
  EXPECT_TRUE(rest.ok() && (*rest)->size() == 1 && (*rest)->contains("docs"));
  EXPECT_FALSE(std::filesystem::exists(store->marker_path("web")));
}

TEST(InstanceStoreAsync, RunsEachOperationOnThePool) {
  testing::TempDir dir;
  auto store = InstanceStore::create(dir.path()).value();
  runtime::Runtime rt(2);
  testing::run_async(rt, round_trip(store));
}

// A save whose awaiter gives up at once is still carried out, and the job
// keeps the store alive after its last other owner has let it go.
asio::awaitable<void> abandoned_save(std::shared_ptr<InstanceStore> store, std::filesystem::path marker_file) {
  (void)co_await runtime::with_timeout(0ns, store->save(static_marker("web", 8080)));
  // The test moved its own pointer in, so this drops the last reference outside the save.
  store.reset();
  co_await testing::eventually([&] { return std::filesystem::exists(marker_file); });
}

TEST(InstanceStoreAsync, AnAbandonedSaveStillCompletes) {
  testing::TempDir dir;
  auto store = InstanceStore::create(dir.path()).value();
  // Taken before the call below, since the move leaves store null.
  const auto marker_file = store->marker_path("web");
  runtime::Runtime rt(2);
  testing::run_async(rt, abandoned_save(std::move(store), marker_file));
  // The coroutine has no expectation of its own, so the verdict falls here.
  EXPECT_TRUE(std::filesystem::exists(marker_file));
}

}  // namespace
}  // namespace zorvane::reconciler
