// Clean-up of a dead instance: what goes (the marker, extracted content below
// the service's own cache directory, a still running process group of ours)
// and what never does.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "support/instance_markers.h"
#include "support/process_entries.h"
#include "support/recording_cleanup_control.h"
#include "support/run_async.h"
#include "support/temp_dir.h"
#include <fmt/format.h>

#include "zorvane/log/log.h"
#include "zorvane/platform/fake_system.h"
#include "zorvane/reconciler/discovery/discovery.h"

namespace zorvane::reconciler {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using log::CaptureSink;
using log::Level;
using platform::FakeSystem;
using platform::ProcessEntry;
using testing::RecordingCleanupControl;
using testing::TempDir;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Markers and fake processes both default to this start, so the recorded pid and start agree
// unless a case shifts one of them.
const Timestamp kStarted{std::chrono::seconds(1'000'100'000)};  // after the fake's boot
constexpr uint32_t kPid = 4242;

InstanceMarker binary_marker(const std::string& name, uint32_t pid = kPid) {
  return testing::binary_marker(name, pid, 8080, kStarted);
}

InstanceMarker static_marker(const std::string& name, const fs::path& extracted) {
  return testing::static_marker(name, extracted, 3000, kStarted);
}

ProcessEntry leader(uint32_t pid, Timestamp started = kStarted) { return testing::group_leader(pid, started); }

// The store, the recording control and the fake system are shared by the test body and each
// discovery built here. Member order matters: store_ is created below tmp_, and rt_ is declared
// last so that it is destroyed before the objects its tasks use.
class CleanupTest : public ::testing::Test {
 protected:
  fs::path cache() const { return tmp_ / "cache"; }
  fs::path marker_file(const std::string& name) const { return tmp_ / "data" / "services" / name / "instance.json"; }
  // Built afresh from the current members, so a test that replaces control_ has the next clean-up
  // use the new one.
  InstanceDiscovery discovery() { return InstanceDiscovery(store_, control_, cache(), system_); }
  void save(const InstanceMarker& m) { ASSERT_TRUE(store_->save_blocking(m).ok()); }
  // Without `judged` the clean-up takes whatever instance the marker records. `d` lives until
  // run_async has the result.
  Result<void> cleanup(const std::string& name, std::optional<InstanceMarker> judged = std::nullopt) {
    InstanceDiscovery d = discovery();
    return testing::run_async(rt_, d.cleanup_dead(name, std::move(judged)));
  }

  TempDir tmp_;
  FakeSystem system_;
  std::shared_ptr<InstanceStore> store_ = InstanceStore::create(tmp_ / "data").value();
  std::shared_ptr<RecordingCleanupControl> control_ = std::make_shared<RecordingCleanupControl>();
  runtime::Runtime rt_{2};
};

// With no marker there is nothing to compare, stop or remove from the cache, yet the lock is taken
// and the deletion still runs; deleting an absent marker counts as success.
TEST_F(CleanupTest, ANameWithoutMarkerStillLogsBothSteps) {
  CaptureSink sink;
  ASSERT_TRUE(cleanup("api").ok());
  EXPECT_TRUE(sink.contains(Level::Info, "Cleaning up dead instance marker for service: api"));
  EXPECT_TRUE(sink.contains(Level::Info, "Cleaned up dead instance marker for service: api"));
  EXPECT_THAT(control_->locked(), ElementsAre("api"));
}

TEST_F(CleanupTest, ExtractedContentGoesOnlyFromBelowTheServicesOwnCacheDirectory) {
  struct ContentCase {
    const char* name;
    fs::path extracted;
    bool removed;
    std::string log;  // "" when the content is not looked at (it is gone)
  };
  const fs::path own = cache() / "services" / "web" / "0123abcd" / "extracted";
  const fs::path precious = tmp_ / "precious";
  const fs::path other_service = cache() / "services" / "api" / "feed" / "extracted";
  const fs::path link = cache() / "services" / "web" / "link";
  // The `{}` stays open until the loop fills in each case's path. weakly_canonical accepts the
  // service directory although nothing has created it yet.
  const std::string refused = "Failed to remove static content at {}: not inside the service's cache directory " +
                              fs::weakly_canonical(cache() / "services" / "web").string();
  // What decides is the resolved path relative to cache/services/web. The own tree gives
  // "0123abcd/extracted" and may go. The link resolves to tmp_/precious, which is
  // "../../../precious" from there, and the leading ".." refuses it. The directory itself gives
  // ".", which is refused as well, since only paths strictly below it count.
  const std::vector<ContentCase> cases = {
      {"its own extracted tree", own, true, "Removing extracted static content at: {}"},
      {"already gone", cache() / "services" / "web" / "gone", true, ""},
      {"an ancestor of the cache, like /", tmp_.path(), false, refused},
      {"a directory elsewhere", precious, false, refused},
      {"another service's tree", other_service, false, refused},
      {"a link inside pointing outside", link, false, refused},
      {"the service's cache directory itself", cache() / "services" / "web", false, refused},
  };
  for (const ContentCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Every round lays the trees out again because the first case deletes one. The link is removed
    // before it is created, as creating a symlink over an existing name throws; fs::remove takes
    // the link and not its target, and does nothing in the first round.
    testing::write_file(own / "index.html", "<html>");
    testing::write_file(precious / "keep.txt", "keep");
    testing::write_file(other_service / "app.js", "js");
    fs::remove(link);
    fs::create_directory_symlink(precious, link);
    save(static_marker("web", c.extracted));

    CaptureSink sink;
    ASSERT_TRUE(cleanup("web").ok());
    // The marker goes in the refused cases too: content that may not be removed is only warned
    // about and does not fail the clean-up.
    EXPECT_FALSE(fs::exists(marker_file("web")));
    // fs::exists follows links, so for the link case this holds only while both the link and its
    // target are there.
    EXPECT_EQ(fs::exists(c.extracted), !c.removed);
    EXPECT_TRUE(fs::exists(precious / "keep.txt"));
    EXPECT_TRUE(fs::exists(other_service / "app.js"));
    EXPECT_TRUE(fs::exists(tmp_ / "data"));
    if (c.log.empty()) {
      // Both the debug line and the warnings contain these words, so their absence shows that the
      // clean-up returned at its first stat.
      EXPECT_FALSE(sink.contains_text("static content"));
    } else {
      const std::string line = fmt::format(fmt::runtime(c.log), c.extracted.string());
      EXPECT_TRUE(sink.contains_text(line)) << line;
    }
    EXPECT_TRUE(sink.contains(Level::Info, "Cleaned up dead instance marker for service: web"));
  }
}

TEST_F(CleanupTest, AProcessStillOursIsStoppedBeforeItsMarkerGoes) {
  struct StopCase {
    const char* name;
    std::vector<ProcessEntry> processes;
    bool stop_fails;
    std::vector<RecordingCleanupControl::Stop> stops;
    bool marker_kept;
    // Its process cannot be read (no descriptor left), though it runs.
    bool unreadable = false;
  };
  // Only the first two rows have a readable process whose pid and start match the marker, so only
  // they ask for a stop, with the clean-up's grace of 5s. In the fourth, pid 4242 is in use but
  // started an hour after the recorded time, so it is left alone and the marker goes. The last row
  // must end in an error with the marker kept, because a failed read does not prove the process
  // gone.
  const std::vector<StopCase> cases = {
      {"ours and running", {leader(kPid)}, false, {{"api", kPid, 5s}}, false},
      {"ours, but the stop fails", {leader(kPid)}, true, {{"api", kPid, 5s}}, true},
      {"gone", {}, false, {}, false},
      {"pid taken by a later process", {leader(kPid, kStarted + 1h)}, false, {}, false},
      {"running but unreadable: not taken for gone", {leader(kPid)}, false, {}, true, true},
  };
  for (const StopCase& c : cases) {
    SCOPED_TRACE(c.name);
    system_.set_processes(c.processes);
    system_.fail_process_reads(c.unreadable);
    // A fresh control for each case keeps stops and planned failures of earlier rows out of this
    // one.
    control_ = std::make_shared<RecordingCleanupControl>();
    if (c.stop_fails) control_->fail_stops("api", "Process 4242 failed to die after SIGKILL");
    save(binary_marker("api"));
    CaptureSink sink;
    const Result<void> cleaned = cleanup("api");
    const bool fails = c.stop_fails || c.unreadable;
    EXPECT_EQ(cleaned.ok(), !fails);
    EXPECT_EQ(control_->stops(), c.stops);
    EXPECT_EQ(fs::exists(marker_file("api")), c.marker_kept);
    EXPECT_EQ(sink.contains(Level::Info, "Cleaned up dead instance marker for service: api"), !fails);
    // Stops go through the control, which only records them here, so a signal seen by the fake
    // system would have come from the clean-up itself.
    EXPECT_THAT(system_.sent_signals(), IsEmpty());
    // Clears the marker that the failing rows keep; for the others it is already gone, which is no
    // error.
    ASSERT_TRUE(store_->remove_blocking("api").ok());
  }
}

// The clean-up compares the marker it loads under the lock with the one judged dead. Pid 5151 and
// a creation time one minute later make it another instance, so it returns success without
// deleting anything.
TEST_F(CleanupTest, AMarkerSavedSinceTheJudgementStays) {
  const InstanceMarker judged = binary_marker("api", 4242);
  InstanceMarker restarted = binary_marker("api", 5151);
  restarted.created_at = kStarted + 1min;
  save(restarted);
  ASSERT_TRUE(cleanup("api", judged).ok());
  EXPECT_TRUE(fs::exists(marker_file("api")));

  // A health update leaves the instance the one judged dead.
  InstanceMarker checked = judged;
  // Health is not among the fields compared, so this marker still counts as the judged instance
  // and is deleted.
  checked.health.status = HealthStatus::unhealthy("Connection refused");
  checked.health.consecutive_failures = 3;
  save(checked);
  ASSERT_TRUE(cleanup("api", judged).ok());
  EXPECT_FALSE(fs::exists(marker_file("api")));
}

TEST_F(CleanupTest, WaitsForTheNamesLock) {
  save(binary_marker("api", 77));  // pid 77 is not in the fake's table: nothing to stop
  // Taken before the clean-up is spawned, so it cannot get past its lock step until `held` is
  // reset.
  std::optional<runtime::AsyncMutex::Guard> held = control_->mutex("api").try_lock();
  ASSERT_TRUE(held.has_value());
  InstanceDiscovery d = discovery();
  // Start the clean-up on the runtime, see it wait, then let it go.
  std::future<Result<void>> done =
      boost::asio::co_spawn(boost::asio::make_strand(rt_.executor()), d.cleanup_dead("api"), boost::asio::use_future);
  rt_.start();
  // Waiting for the queued waiter gives the next check its meaning: without it the marker might
  // exist merely because the clean-up had not run yet.
  testing::run_async(rt_, testing::eventually([&] { return control_->mutex("api").waiting() == 1; }));
  EXPECT_TRUE(fs::exists(marker_file("api")));
  held.reset();
  // The bounded wait comes before get(), which would otherwise block forever if the lock were
  // never passed on.
  ASSERT_EQ(done.wait_for(testing::kHangGuard), std::future_status::ready);
  EXPECT_TRUE(done.get().ok());
  EXPECT_FALSE(fs::exists(marker_file("api")));
}

TEST_F(CleanupTest, AMarkerThatCannotBeDeletedIsTheError) {
  // A directory that is not empty stands where the marker file belongs, so a plain file removal
  // fails, even for root. No marker can be loaded from it either, but the clean-up goes on to the
  // deletion regardless and returns that error before its closing log line.
  fs::create_directories(marker_file("api") / "in-the-way");
  CaptureSink sink;
  const Result<void> cleaned = cleanup("api");
  ASSERT_FALSE(cleaned.ok());
  EXPECT_THAT(cleaned.error().to_string(), ::testing::HasSubstr("Failed to delete marker file: "));
  EXPECT_FALSE(sink.contains(Level::Info, "Cleaned up dead instance marker for service: api"));
}

}  // namespace
}  // namespace zorvane::reconciler
