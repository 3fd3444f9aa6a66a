// Health records the store keeps in memory over a marker file: what loads and
// scans answer, that the file is never written for them, and what ends them.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "support/instance_markers.h"
#include "support/temp_dir.h"
#include "zorvane/reconciler/state/instance_store.h"
#include "zorvane/utils/json_writer.h"

namespace zorvane::reconciler {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

Timestamp at(const char* text) { return parse_rfc3339(text).value(); }

InstanceMarker api_marker(std::uint32_t pid = 100) {
  return testing::binary_marker("api", pid, 8080, at("2025-03-04T09:15:27Z"));
}

HealthInfo healthy_at(Timestamp checked) {
  HealthInfo h;
  h.status = HealthStatus::healthy();
  h.last_check = checked;
  h.next_check = checked + 10s;
  return h;
}

// Sets the modification time ten seconds back, so a scan takes the parsed
// marker from memory instead of reading the file.
void age(const fs::path& path) { fs::last_write_time(path, fs::last_write_time(path) - 10s); }

class KeptHealthTest : public ::testing::Test {
 protected:
  fs::path marker_file() const { return tmp_.path() / "data" / "services" / "api" / "instance.json"; }

  std::shared_ptr<InstanceStore> open_store() {
    return InstanceStore::create(tmp_.path() / "data",
                                 StoreClocks{[this] { return monotonic_; }, [this] { return utc_; }})
        .value();
  }
  // A store holding a cached listing with the saved api marker.
  std::shared_ptr<InstanceStore> store_with_api() {
    auto store = open_store();
    EXPECT_TRUE(store->save_blocking(api_marker()).ok());
    EXPECT_TRUE(store->list_markers_blocking(false).ok());
    return store;
  }
  HealthInfo rescanned(InstanceStore& store) {
    monotonic_ += InstanceStore::kCacheTtl;
    return store.list_markers_blocking(true).value()->at("api").health;
  }

  TempDir tmp_;
  std::chrono::steady_clock::time_point monotonic_ = std::chrono::steady_clock::time_point{} + 1h;
  Timestamp utc_ = at("2025-03-04T10:00:00.5Z");
};

TEST_F(KeptHealthTest, AKeptRecordIsLoadedAndListedButNeverWritten) {
  auto store = store_with_api();
  const std::string saved_text = read_file(marker_file());

  const HealthInfo first = healthy_at(utc_ + 1s);
  utc_ += 2s;
  ASSERT_TRUE(store->keep_health(store->load_blocking("api").value(), first));
  EXPECT_EQ(store->load_blocking("api")->health, first);
  EXPECT_EQ(store->load_blocking("api")->updated_at, utc_);  // stamped like a save
  EXPECT_EQ(rescanned(*store), first);                        // the file read again
  age(marker_file());
  EXPECT_EQ(rescanned(*store), first);  // the file taken from memory
  EXPECT_EQ(rescanned(*store), first);

  // Laid over a kept record, and refused for a marker loaded before it.
  const InstanceMarker stale = store->load_blocking("api").value();
  const HealthInfo second = healthy_at(utc_ + 10s);
  utc_ += 10s;
  ASSERT_TRUE(store->keep_health(store->load_blocking("api").value(), second));
  EXPECT_FALSE(store->keep_health(stale, healthy_at(utc_)));
  EXPECT_EQ(rescanned(*store), second);

  EXPECT_EQ(read_file(marker_file()), saved_text);
  // What a restart of the agent reads is the file.
  EXPECT_EQ(open_store()->list_markers_blocking(false).value()->at("api").health, api_marker().health);
}

TEST_F(KeptHealthTest, ASaveARemovalOrAFileChangedBehindTheStoreEndsTheKeptRecord) {
  HealthInfo unhealthy;
  unhealthy.status = HealthStatus::unhealthy("HTTP 503");
  unhealthy.consecutive_failures = 1;
  struct Case {
    const char* what;
    std::function<void(InstanceStore&, const fs::path& marker_file)> change;
    std::optional<HealthInfo> listed;  // none: not listed
  };
  const std::vector<Case> cases = {
      {"saved",
       [&](InstanceStore& s, const fs::path&) {
         InstanceMarker m = s.load_blocking("api").value();
         m.health = unhealthy;
         ASSERT_TRUE(s.save_blocking(m).ok());
       },
       unhealthy},
      {"removed", [](InstanceStore& s, const fs::path&) { ASSERT_TRUE(s.remove_blocking("api").ok()); }, std::nullopt},
      {"rewritten behind the store's back",
       [](InstanceStore&, const fs::path& file) {
         write_file(file, to_pretty_json(to_json(api_marker(200)).value(), 2));
       },
       api_marker().health},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(tmp_.path() / "data");
    auto store = store_with_api();
    utc_ += 1s;
    ASSERT_TRUE(store->keep_health(store->load_blocking("api").value(), healthy_at(utc_)));
    c.change(*store, marker_file());
    monotonic_ += InstanceStore::kCacheTtl;
    const MarkerListing listing = store->list_markers_blocking(true).value();
    if (!c.listed) {
      EXPECT_FALSE(listing->contains("api"));
      continue;
    }
    ASSERT_TRUE(listing->contains("api"));
    EXPECT_EQ(listing->at("api").health, *c.listed);
    EXPECT_EQ(rescanned(*store), *c.listed);
  }
}

TEST_F(KeptHealthTest, NothingIsKeptWithoutACachedListing) {
  auto store = open_store();
  ASSERT_TRUE(store->save_blocking(api_marker()).ok());
  const InstanceMarker loaded = store->load_blocking("api").value();
  EXPECT_FALSE(store->keep_health(loaded, healthy_at(utc_)));
  EXPECT_EQ(store->list_markers_blocking(false).value()->at("api").health, api_marker().health);
}

}  // namespace
}  // namespace zorvane::reconciler
