/*
 * Runs the three resets of Maintenance against real files in a temporary directory and checks what
 * each one empties, what it leaves and when it is refused. The fixture opens one history store and
 * gives it to Maintenance, so a test can ask the same handle what a reset did to it. Whether the
 * orchestrator runs is an atomic flag that the tests flip, and a start in progress is played by
 * holding the lifecycle lock. The coroutines are driven to their end by run_async on a runtime
 * created with 2.
 */
#include "zorvane/orchestrator/maintenance.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "support/file_modes.h"
#include "support/recording_reconciler.h"
#include "support/run_async.h"
#include "support/temp_dir.h"
#include "zorvane/orchestrator/history_store.h"
#include "zorvane/orchestrator/manifest_ops.h"
#include "zorvane/platform/fake_system.h"
#include "zorvane/runtime/runtime.h"
#include "zorvane/runtime/sleep.h"

namespace zorvane::orchestrator {
using manifest::Manifest;
using manifest::Platform;
using manifest::ServiceOverrides;

namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

class MaintenanceTest : public ::testing::Test {
 protected:
  MaintenanceTest() {
    store_ = HistoryStore::with_config(data_dir()).value();
    maintenance_.emplace(data_dir(), cache_dir(), store_, lifecycle_,
                         [this]() -> boost::asio::awaitable<bool> { co_return running_.load(); });
    testing::write_file(data_dir() / "services" / "api" / "instance.json", "{}");
    testing::write_file(data_dir() / "services" / "api" / "stdout.log", "log");
    testing::write_file(cache_dir() / "services" / "api" / "abc" / "extracted" / "bin", "x");
    testing::write_file(dir_ / "outside" / "keep.txt", "keep");
    // Both trees get a link that leads out of them. A reset must remove the link and not follow
    // it, which the tests see from keep.txt still being readable afterwards.
    fs::create_symlink(dir_ / "outside", cache_dir() / "services" / "link-out");
    fs::create_symlink(dir_ / "outside", data_dir() / "link-out");
  }
  fs::path data_dir() const { return dir_ / "data"; }
  fs::path cache_dir() const { return dir_ / "cache"; }
  // The directory test comes first because fs::is_empty throws on a missing path. A directory that
  // is gone therefore gives false and a plain test failure.
  static bool empty_dir(const fs::path& p) { return fs::is_directory(p) && fs::is_empty(p); }
  // Shares the store that Maintenance resets, so a manifest applied through it after a reset goes
  // through the same handle. The copy of store_ taken here keeps that store alive as long as the
  // returned object lives.
  ManifestOps ops() {
    PipelineSources sources;
    sources.platform = Platform{"darwin", "arm64"};
    sources.data_dir = data_dir();
    sources.cache_dir = cache_dir();
    sources.store = store_;
    sources.system = &system_;
    return ManifestOps(sources, std::make_shared<testing::RecordingReconciler>());
  }

  // Declared first and so destroyed last: the store and Maintenance are gone before the directory
  // they work in.
  testing::TempDir dir_;
  runtime::Runtime rt_{2};
  platform::FakeSystem system_;
  std::atomic<bool> running_{false};
  std::shared_ptr<runtime::AsyncMutex> lifecycle_ = std::make_shared<runtime::AsyncMutex>();
  std::shared_ptr<HistoryStore> store_;
  std::optional<Maintenance> maintenance_;
};

TEST_F(MaintenanceTest, EveryResetIsRefusedWhileRunningAndChangesNothing) {
  ASSERT_TRUE(store_->append_manifest_blocking(Manifest{"1", {}, {}, {}}).ok());
  running_ = true;
  // A pointer to member lets one loop put all three resets through the same checks.
  struct Case {
    boost::asio::awaitable<Result<void>> (Maintenance::*reset)();
    const char* text;
  };
  const Case cases[] = {
      {&Maintenance::reset_database, "State error: Cannot reset database while orchestrator is running"},
      {&Maintenance::reset_cache, "State error: Cannot reset cache while orchestrator is running"},
      {&Maintenance::reset_data, "State error: Cannot reset data while orchestrator is running"},
  };
  for (const Case& c : cases) {
    // The outer parentheses are needed because a call binds tighter than the .* operator.
    auto refused = testing::run_async(rt_, ((*maintenance_).*c.reset)());
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().to_string(), c.text);
  }
  // One manifest was appended before the loop, so a count of 1 after three refused resets means
  // that none of them touched the history.
  EXPECT_EQ(store_->list_manifests_blocking().value().size(), 1u);
  EXPECT_TRUE(fs::exists(data_dir() / "services" / "api" / "instance.json"));
  EXPECT_TRUE(fs::exists(cache_dir() / "services" / "api" / "abc" / "extracted" / "bin"));
}

TEST_F(MaintenanceTest, ResetCacheEmptiesOnlyTheCacheAndCreatesAMissingOne) {
  ASSERT_TRUE(testing::run_async(rt_, maintenance_->reset_cache()).ok());
  EXPECT_TRUE(empty_dir(cache_dir()));
  EXPECT_EQ(testing::read_file(dir_ / "outside" / "keep.txt"), "keep");
  EXPECT_TRUE(fs::exists(data_dir() / "services" / "api" / "instance.json"));

  // The second round starts without a cache directory, so the reset has to create it and not fail
  // on the missing path.
  fs::remove_all(cache_dir());
  ASSERT_TRUE(testing::run_async(rt_, maintenance_->reset_cache()).ok());
  EXPECT_TRUE(empty_dir(cache_dir()));
}

TEST_F(MaintenanceTest, ResetDataRemovesEverythingAndLaterWritesSurviveANewStore) {
  ServiceOverrides overrides;
  overrides.services["api"].args = {"-v"};
  ASSERT_TRUE(store_->set_service_overrides_blocking(overrides).ok());
  ASSERT_TRUE(testing::run_async(rt_, maintenance_->reset_data()).ok());
  EXPECT_FALSE(fs::exists(data_dir() / "services"));
  EXPECT_EQ(testing::read_file(dir_ / "outside" / "keep.txt"), "keep");
  // Asked through the store that was open during the reset: it has to answer again, and without
  // the overrides set above.
  EXPECT_FALSE(store_->get_service_overrides_blocking().value().has_value());

  // The manifest set after the reset is in the file a new store opens.
  ManifestOps manifest_ops = ops();
  auto set = testing::run_async(rt_, manifest_ops.apply(Manifest{"after-reset", {}, {}, {}}));
  ASSERT_TRUE(set.ok()) << set.error();
  // Drops only the fixture's reference, as manifest_ops still shares the old store. The new store
  // finds the manifest only if the old one wrote it to the file that is now at this path, not to
  // one the reset removed.
  store_.reset();
  auto reopened = HistoryStore::with_config(data_dir()).value();
  auto latest = reopened->get_latest_manifest_blocking();
  ASSERT_TRUE(latest.ok()) << latest.error();
  ASSERT_TRUE(latest.value().has_value());
  EXPECT_EQ(latest.value()->version, "after-reset");
}

TEST_F(MaintenanceTest, ResetDatabaseEmptiesHistoryAndOverrides) {
  ASSERT_TRUE(store_->append_manifest_blocking(Manifest{"1", {}, {}, {}}).ok());
  ASSERT_TRUE(store_->set_service_overrides_blocking(ServiceOverrides{}).ok());
  ASSERT_TRUE(testing::run_async(rt_, maintenance_->reset_database()).ok());
  EXPECT_TRUE(store_->list_manifests_blocking().value().empty());
  EXPECT_FALSE(store_->get_service_overrides_blocking().value().has_value());
  // Unlike reset_data, this reset leaves the services directory in place.
  EXPECT_TRUE(fs::exists(data_dir() / "services" / "api" / "instance.json"));
}

TEST_F(MaintenanceTest, AResetWaitsForTheLifecycleLock) {
  auto scenario = [this]() -> boost::asio::awaitable<void> {
    auto held = co_await lifecycle_->lock();  // a start in progress
    EXPECT_TRUE(held.ok());
    std::atomic<bool> done{false};
    // The closure is a named local because a coroutine lambda reads its captures from the closure
    // object. A temporary would be gone while the detached reset still waits for the lock.
    auto reset = [this, &done]() -> boost::asio::awaitable<void> {
      auto r = co_await maintenance_->reset_cache();
      EXPECT_TRUE(r.ok());
      done = true;
    };
    // Spawned and not awaited: awaiting the reset here would wait for a lock that this same
    // coroutine holds.
    boost::asio::co_spawn(co_await boost::asio::this_coro::executor, reset(), boost::asio::detached);
    (void)co_await runtime::sleep_for(50ms);
    // The 50 ms give a reset that ignored the lock time to finish, which would show here and in
    // the cache entry checked next.
    EXPECT_FALSE(done.load());
    EXPECT_TRUE(fs::exists(cache_dir() / "services" / "api"));
    held.value().release();
    co_await testing::eventually([&] { return done.load(); });
    EXPECT_TRUE(empty_dir(cache_dir()));
  };
  testing::run_async(rt_, scenario());
}

// A data directory that had gone is made again, private, and locked before
// the fresh history is written into it; a refused lock is the reset's error
// and leaves the store closed, since the directory is another
// orchestrator's by then.
TEST_F(MaintenanceTest, ADataDirectoryMadeAnewIsLockedBeforeTheHistoryIsWrittenIntoIt) {
  // With a mask of 022 a directory made with the usual 0777 would come out as 0755, so the 0700
  // expected below has to be asked for by the reset itself.
  const testing::ScopedMask mask(022);
  std::vector<std::string> seen;
  std::atomic<bool> refuse{false};
  Maintenance::Hooks hooks;
  // Notes what is on disk at the moment of the call, which shows the order of the steps: the
  // directory is there already, the history file is not yet.
  hooks.lock_data_dir = [&]() -> Result<void> {
    seen.push_back(fmt::format("directory {}, history {}", fs::is_directory(data_dir()),
                               fs::exists(data_dir() / HistoryStore::kFileName)));
    if (refuse) return ZorvaneError::state("taken");
    return ok();
  };
  Maintenance maintenance(data_dir(), cache_dir(), store_, lifecycle_,
                          []() -> boost::asio::awaitable<bool> { co_return false; }, hooks);

  fs::remove_all(data_dir());
  ASSERT_TRUE(testing::run_async(rt_, maintenance.reset_data()).ok());
  // Comparing the whole vector also shows that the hook ran exactly once.
  EXPECT_EQ(seen, std::vector<std::string>{"directory true, history false"});
  EXPECT_EQ(testing::mode_of(data_dir()), 0700u);
  EXPECT_TRUE(store_->list_manifests_blocking().ok());

  fs::remove_all(data_dir());
  refuse = true;
  auto refused = testing::run_async(rt_, maintenance.reset_data());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().to_string(), "State error: taken");
  EXPECT_FALSE(fs::exists(data_dir() / HistoryStore::kFileName));
  // The same store object answered after the first reset. Now it reports that it is closed, so the
  // refused reset did not leave it usable without the lock.
  auto closed = store_->list_manifests_blocking();
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error().to_string(), "State error: Failed to begin read transaction: database is closed");
}

}  // namespace
}  // namespace zorvane::orchestrator
