// The store with a watch of its directories: a listing is taken from memory
// however old while the kernel tells of no change, and a change by another
// hand (a marker written, replaced, removed; a service directory made) is
// read by the first listing after its notice, which reads only what the
// notice named.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "support/instance_markers.h"
#include "support/run_async.h"
#include "support/temp_dir.h"
#include "zorvane/reconciler/state/instance_store.h"
#include "zorvane/runtime/runtime.h"
#include "zorvane/utils/json_writer.h"

namespace zorvane::reconciler {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;

const Timestamp kStarted{std::chrono::seconds(1'700'000'000)};

InstanceMarker marker(const std::string& name, uint32_t pid) { return testing::binary_marker(name, pid, 8080, kStarted); }

std::string pretty(const InstanceMarker& m) { return to_pretty_json(to_json(m).value(), 2); }

class WatchedStore : public ::testing::Test {
 public:
  void SetUp() override {
    store_ = InstanceStore::create(data_, StoreClocks{[this] { return monotonic_.load(); }, [] { return utc_now(); }})
                 .value();
    ASSERT_TRUE(store_->save_blocking(marker("api", 100)).ok());
    ASSERT_TRUE(store_->save_blocking(marker("web", 200)).ok());
    rt_.start();  // takes the watch's notices
    store_->watch(rt_.executor());
    ASSERT_TRUE(store_->watching());
    // The first listing reads everything; the notices of the saves above
    // may come after it and have their directories read once more.
    ASSERT_TRUE(store_->list_markers_blocking(true).ok());
    ASSERT_TRUE(quiet());
  }

  fs::path dir(const std::string& name) const { return data_ / "services" / name; }

  // Until no notice waits for a listing (taking the listings they ask for).
  bool quiet() {
    return testing::wait_until([this] {
      if (!store_->changes_noticed()) return true;
      (void)store_->list_markers_blocking(true);
      return false;
    });
  }
  // A listing once the store has taken the notice of a change just made.
  MarkerListing listed_after_notice() {
    EXPECT_TRUE(testing::wait_until([this] { return store_->changes_noticed(); }));
    return store_->list_markers_blocking(true).value();
  }
  // Replaces the marker file of `name` as another program would: written
  // beside it and renamed into place.
  void replace_by_hand(const std::string& name, const InstanceMarker& m) {
    testing::write_file(dir(name) / "edited.tmp", pretty(m));
    fs::rename(dir(name) / "edited.tmp", dir(name) / "instance.json");
  }

  TempDir tmp_;
  const fs::path data_ = tmp_ / "data";
  runtime::Runtime rt_{1};
  std::atomic<std::chrono::steady_clock::time_point> monotonic_{std::chrono::steady_clock::time_point{} + 1h};
  std::shared_ptr<InstanceStore> store_;
};

// Long after the cache's time to live, a quiet store still answers its
// listing from memory: the same snapshot, no scan (a scan always replaces it).
TEST_F(WatchedStore, AQuietStoreAnswersFromMemoryWhateverTheListingsAge) {
  const MarkerListing before = store_->fresh_listing();
  ASSERT_NE(before, nullptr);
  const std::uint64_t changes = store_->listing_changes();
  monotonic_ = monotonic_.load() + InstanceStore::kCacheTtl * 100;

  EXPECT_EQ(store_->fresh_listing(), before);
  EXPECT_EQ(store_->list_markers_blocking(true).value(), before);
  EXPECT_EQ(testing::run_async(rt_, store_->list_markers(true)).value(), before);
  EXPECT_EQ(store_->listing_changes(), changes);
  // A full scan still reads every directory.
  EXPECT_NE(store_->list_markers_blocking(false).value(), before);
}

TEST_F(WatchedStore, AChangeByAnotherHandIsReadByTheNextListing) {
  struct Case {
    const char* what;
    std::function<void(WatchedStore&)> change;
    std::function<void(const MarkerMap&)> check;
  };
  const std::vector<Case> cases = {
      {"a marker replaced by a rename", [](WatchedStore& t) { t.replace_by_hand("api", marker("api", 101)); },
       [](const MarkerMap& m) { EXPECT_EQ(m.at("api").process->pid, 101u); }},
      {"a marker written in place",
       [](WatchedStore& t) { testing::write_file(t.dir("api") / "instance.json", pretty(marker("api", 102))); },
       [](const MarkerMap& m) { EXPECT_EQ(m.at("api").process->pid, 102u); }},
      {"a marker removed", [](WatchedStore& t) { fs::remove(t.dir("api") / "instance.json"); },
       [](const MarkerMap& m) { EXPECT_FALSE(m.contains("api")); }},
      {"a service directory removed", [](WatchedStore& t) { fs::remove_all(t.dir("api")); },
       [](const MarkerMap& m) { EXPECT_FALSE(m.contains("api")); }},
      {"a service directory made with its marker",
       [](WatchedStore& t) {
         fs::create_directories(t.dir("db"));
         testing::write_file(t.dir("db") / "instance.json", pretty(marker("db", 300)));
       },
       [](const MarkerMap& m) { EXPECT_EQ(m.at("db").process->pid, 300u); }},
      {"a marker of another name put in place",
       [](WatchedStore& t) { t.replace_by_hand("api", marker("web", 103)); },
       [](const MarkerMap& m) { EXPECT_FALSE(m.contains("api")); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir("db"));
    ASSERT_TRUE(store_->save_blocking(marker("api", 100)).ok());
    ASSERT_TRUE(quiet());
    c.change(*this);
    const MarkerListing listing = listed_after_notice();
    c.check(*listing);
    EXPECT_EQ(listing->at("web").process->pid, 200u);
    ASSERT_TRUE(quiet());
  }
}

// Only the directory a notice names is read: a marker file changed where no
// notice can come from (through a hard link in another directory) stays as
// the store last read it, beside a noticed change that is read.
TEST_F(WatchedStore, ANoticeHasOnlyTheDirectoryItNamesReadAgain) {
  fs::create_hard_link(dir("web") / "instance.json", tmp_ / "web-link.json");
  // Rewritten in place, with the same size, through the other name.
  const int fd = ::open((tmp_ / "web-link.json").c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const std::string text = pretty(marker("web", 201));
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);

  replace_by_hand("api", marker("api", 104));
  const MarkerListing listing = listed_after_notice();
  EXPECT_EQ(listing->at("api").process->pid, 104u);
  EXPECT_EQ(listing->at("web").process->pid, 200u);
  // A full scan reads the disk as it is.
  EXPECT_EQ(store_->list_markers_blocking(false).value()->at("web").process->pid, 201u);
}

// The store's own saves change the listing at once; their notices read the
// same marker back and change nothing more.
TEST_F(WatchedStore, OwnSavesAreInTheListingAtOnceAndTheirNoticesChangeNothing) {
  ASSERT_TRUE(store_->save_blocking(marker("api", 105)).ok());
  EXPECT_EQ(store_->load_blocking("api")->process->pid, 105u);  // from the cached listing
  ASSERT_TRUE(testing::wait_until([this] { return store_->changes_noticed(); }));
  const std::uint64_t changes = store_->listing_changes();
  EXPECT_EQ(store_->list_markers_blocking(true).value()->at("api").process->pid, 105u);
  EXPECT_EQ(store_->listing_changes(), changes);
}

}  // namespace
}  // namespace zorvane::reconciler
