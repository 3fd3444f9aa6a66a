#include "zorvane/reconciler/state/instance_store.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <random>
#include <regex>
#include <thread>

#include <fmt/format.h>

#include "support/child_process.h"
#include "support/instance_markers.h"
#include "support/temp_dir.h"
#include "zorvane/log/log.h"

namespace zorvane::reconciler {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using log::CaptureSink;
using log::Level;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

Timestamp at(const char* text) { return parse_rfc3339(text).value(); }

InstanceMarker binary_marker(const std::string& name, std::uint32_t pid = 100) {
  InstanceMarker m = testing::binary_marker(name, pid, 8080, at("2025-03-04T09:15:27Z"));
  m.updated_at = m.created_at;
  return m;
}

std::string marker_text(const InstanceMarker& m) { return to_pretty_json(to_json(m).value(), 2); }

// Clocks the test moves by hand.
struct FakeClocks {
  std::chrono::steady_clock::time_point monotonic = std::chrono::steady_clock::time_point{} + 1h;
  Timestamp utc = at("2025-03-04T10:00:00.5Z");

  StoreClocks clocks() {
    return StoreClocks{[this] { return monotonic; }, [this] { return utc; }};
  }
};

class InstanceStoreTest : public ::testing::Test {
 protected:
  fs::path data() const { return tmp_ / "data"; }
  fs::path services() const { return data() / "services"; }
  fs::path marker_file(const std::string& name) const { return services() / name / "instance.json"; }
  // Writes a marker file behind the store's back, as another process would.
  void put(const std::string& name, const std::string& text) const { write_file(marker_file(name), text); }

  std::shared_ptr<InstanceStore> open_store() { return InstanceStore::create(data(), clocks_.clocks()).value(); }

  TempDir tmp_;
  FakeClocks clocks_;
};

TEST_F(InstanceStoreTest, SaveWritesAStampedCopyThatLoadReadsBack) {
  auto store = open_store();
  EXPECT_EQ(store->marker_path("api"), marker_file("api"));
  const InstanceMarker original = binary_marker("api");
  InstanceMarker passed = original;

  CaptureSink sink;
  ASSERT_TRUE(store->save_blocking(passed).ok());
  EXPECT_EQ(passed, original);  // the caller's marker is not changed
  EXPECT_TRUE(sink.contains(Level::Debug, "Saved instance marker for service: api"));

  InstanceMarker stamped = original;
  stamped.updated_at = clocks_.utc;
  EXPECT_EQ(read_file(marker_file("api")), marker_text(stamped));
  // Only the marker is left in the service directory: no temporary file.
  EXPECT_EQ(std::distance(fs::directory_iterator(services() / "api"), fs::directory_iterator()), 1);

  // A second store has no cache and reads the file.
  auto other = InstanceStore::create(data()).value();
  EXPECT_EQ(other->load_blocking("api"), stamped);
  EXPECT_TRUE(sink.contains(Level::Info, "Loaded instance marker for service: api"));
}

TEST_F(InstanceStoreTest, SaveRefusesInvalidMarkersAndCreatesNothing) {
  auto store = open_store();
  const std::pair<InstanceMarker, std::string> cases[] = {
      {binary_marker(""), "Manifest error: Invalid instance marker: Service name cannot be empty"},
      {[] {
         auto m = binary_marker("api");
         m.service_type = "Binary";
         return m;
       }(),
       "Manifest error: Invalid instance marker: Invalid service_type: 'Binary'. Must be 'binary' or 'static'"},
      {binary_marker(".."),
       "Manifest error: Invalid instance marker: service name '..' is not a single path component"},
      {binary_marker("a/b"),
       "Manifest error: Invalid instance marker: service name 'a/b' is not a single path component"},
      {binary_marker("a\\b"),
       "Manifest error: Invalid instance marker: service name 'a\\b' is not a single path component"},
  };
  for (const auto& [marker, expected] : cases) {
    auto r = store->save_blocking(marker);
    ASSERT_FALSE(r.ok()) << expected;
    EXPECT_EQ(r.error().to_string(), expected);
  }
  EXPECT_TRUE(fs::is_empty(services()));
  EXPECT_EQ(fs::directory_iterator(data())->path(), services());  // nothing beside "services" either

  write_file(tmp_ / "file", "x");
  auto bad_root = InstanceStore::create(tmp_ / "file");
  ASSERT_FALSE(bad_root.ok());
  EXPECT_EQ(bad_root.error().to_string(), "File system error at '" + (tmp_ / "file/services").string() +
                                              "': Failed to create services directory: Not a directory");
}

TEST_F(InstanceStoreTest, NamesThatAreNotOneComponentNeverReachOutside) {
  auto store = open_store();
  // A valid marker just outside the services directory, named as a hostile
  // caller would reach it.
  InstanceMarker escape = binary_marker("../escape");
  write_file(data() / "escape/instance.json", marker_text(escape));
  EXPECT_EQ(store->load_blocking("../escape"), std::nullopt);
  EXPECT_TRUE(store->remove_blocking("../escape").ok());
  EXPECT_TRUE(store->remove_blocking("..").ok());
  EXPECT_EQ(read_file(data() / "escape/instance.json"), marker_text(escape));
  EXPECT_TRUE(fs::is_directory(services()));
}

TEST_F(InstanceStoreTest, ScanKeepsGoodMarkersAndRemovesOrSkipsBadOnes) {
  auto store = open_store();
  ASSERT_TRUE(store->save_blocking(binary_marker("api")).ok());

  const std::string valid = marker_text(binary_marker("api"));
  auto with_name = [&](const std::string& name) { return marker_text(binary_marker(name)); };
  put("web", valid);  // names another service
  put("truncated", valid.substr(0, valid.size() / 2));
  put("empty", "");
  put("binary", std::string("\x00\xff\xfe{\x80", 5));
  put("missing_key", with_name("missing_key").replace(with_name("missing_key").find("\"restart\""), 9, "\"x\""));
  put("capital_type", [&] {
    auto m = binary_marker("capital_type");
    m.service_type = "Binary";
    return marker_text(m);
  }());
  put("huge", "");
  fs::resize_file(marker_file("huge"), 100u << 20);  // sparse: 100 MiB of zeros
  fs::create_directories(services() / "fifo");
  ASSERT_EQ(::mkfifo(marker_file("fifo").c_str(), 0600), 0);
  // A marker file that is a symbolic link to a valid marker elsewhere.
  write_file(tmp_ / "outside/linkfile.json", with_name("linkfile"));
  fs::create_directories(services() / "linkfile");
  fs::create_symlink(tmp_ / "outside/linkfile.json", marker_file("linkfile"));
  // Service directories that are symbolic links to directories elsewhere: one
  // holding a broken marker, one a valid marker.
  write_file(tmp_ / "outside/broken/instance.json", "{");
  fs::create_directory_symlink(tmp_ / "outside/broken", services() / "linkdir");
  write_file(tmp_ / "outside/good/instance.json", with_name("linked"));
  fs::create_directory_symlink(tmp_ / "outside/good", services() / "linked");
  // Left out without a word: a plain file and a directory without a marker.
  write_file(services() / "README", "not a service");
  fs::create_directories(services() / "nomarker");
  // Left out with a warning, their content unread.
  const std::string bad_utf8 = "bad\xff";
  put(bad_utf8, "{");
  put("back\\slash", "{");

  CaptureSink sink;
  auto listing = store->list_markers_blocking(false);
  ASSERT_TRUE(listing.ok()) << listing.error().to_string();

  std::vector<std::string> names;
  for (const auto& [name, marker] : *listing.value()) names.push_back(name);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"api", "linked"}));
  EXPECT_TRUE(sink.contains(Level::Debug, "Loaded 2 instance markers from disk"));
  EXPECT_TRUE(sink.contains(Level::Info, "Loaded instance marker for service: linked"));

  const auto web = marker_file("web").string();
  EXPECT_TRUE(sink.contains(Level::Warn, "Service name mismatch in " + web +
                                             ": expected 'web', found 'api'. Removing mismatched marker."));
  struct Removed {
    const char* name;
    std::string cause;  // the rendered failure after the marker path
  };
  auto parse_failure = [&](const char* name) {
    return "Serialization error: Failed to parse marker file " + marker_file(name).string() + ": ";
  };
  const Removed removed[] = {
      {"truncated", parse_failure("truncated")},
      {"empty", parse_failure("empty")},
      {"binary", "File system error at '" + marker_file("binary").string() +
                     "': Failed to read marker file: stream did not contain valid UTF-8"},
      {"missing_key", parse_failure("missing_key") + "missing field `restart`"},
      {"capital_type", "Manifest error: Invalid marker in " + marker_file("capital_type").string() +
                           ": Invalid service_type: 'Binary'. Must be 'binary' or 'static'"},
      {"huge", "File system error at '" + marker_file("huge").string() +
                   "': Failed to read marker file: file is larger than " +
                   std::to_string(InstanceStore::kMaxMarkerBytes) + " bytes"},
      {"fifo", "File system error at '" + marker_file("fifo").string() +
                   "': Failed to read marker file: not a regular file"},
      {"linkfile", "File system error at '" + marker_file("linkfile").string() +
                       "': Failed to read marker file: Too many levels of symbolic links"},
  };
  for (const Removed& r : removed) {
    const std::string prefix = "Failed to load instance marker from " + marker_file(r.name).string() + ": " + r.cause;
    bool logged = false;
    for (const auto& e : sink.events()) {
      if (e.level == Level::Error && e.message.rfind(prefix, 0) == 0 && e.message.ends_with(". Skipping.")) {
        logged = true;
      }
    }
    EXPECT_TRUE(logged) << prefix;
    EXPECT_FALSE(fs::exists(fs::symlink_status(marker_file(r.name)))) << r.name;
    EXPECT_TRUE(fs::is_directory(services() / r.name)) << "service directories stay: " << r.name;
  }
  EXPECT_FALSE(fs::exists(marker_file("web")));

  // Nothing outside the services directory was removed or followed.
  EXPECT_EQ(read_file(tmp_ / "outside/linkfile.json"), with_name("linkfile"));
  EXPECT_EQ(read_file(tmp_ / "outside/broken/instance.json"), "{");
  EXPECT_EQ(read_file(marker_file(bad_utf8)), "{");
  EXPECT_EQ(read_file(marker_file("back\\slash")), "{");
  EXPECT_TRUE(sink.contains(Level::Warn, "Skipping directory with invalid name: " + services().string() +
                                             "/bad\xEF\xBF\xBD"));
  EXPECT_TRUE(sink.contains(Level::Warn, "Skipping directory with invalid name: " + (services() / "back\\slash").string()));
  for (const auto& e : sink.events()) {
    EXPECT_EQ(e.target, "zorvane::reconciler::store");
    EXPECT_TRUE(e.fields.empty());
    EXPECT_EQ(e.message.find("README"), std::string::npos) << e.message;
    EXPECT_EQ(e.message.find("nomarker"), std::string::npos) << e.message;
  }

  // The second scan finds the same two; only the broken marker that lies
  // outside, behind a linked directory, is still there to report.
  sink.clear();
  ASSERT_TRUE(store->list_markers_blocking(false).ok());
  for (const auto& e : sink.events()) {
    if (e.level == Level::Error) {
      EXPECT_NE(e.message.find("/linkdir/"), std::string::npos) << e.message;
    }
  }
  EXPECT_TRUE(sink.contains(Level::Debug, "Loaded 2 instance markers from disk"));
}

TEST_F(InstanceStoreTest, CachedListingIsFreshForLessThanTwoSeconds) {
  auto store = open_store();
  CaptureSink sink;
  // An empty services directory gives an empty listing and a present cache.
  auto empty = store->list_markers_blocking(true).value();
  EXPECT_TRUE(empty->empty());
  EXPECT_TRUE(sink.contains(Level::Debug, "Loaded 0 instance markers from disk"));
  EXPECT_EQ(store->list_markers_blocking(true).value(), empty);
  EXPECT_TRUE(sink.contains(Level::Debug, "Returning cached instance markers (0 services)"));

  put("api", marker_text(binary_marker("api")));  // by another process
  clocks_.monotonic += 1999ms;
  EXPECT_EQ(store->list_markers_blocking(true).value(), empty);

  clocks_.monotonic += 1ms;  // exactly 2 seconds: stale
  auto scanned = store->list_markers_blocking(true).value();
  EXPECT_NE(scanned, empty);
  EXPECT_EQ(scanned->count("api"), 1u);

  // Without the cache every call scans, and each scan refreshes the cache.
  put("web", marker_text(binary_marker("web")));
  sink.clear();
  auto fresh = store->list_markers_blocking(false).value();
  EXPECT_EQ(fresh->size(), 2u);
  EXPECT_TRUE(sink.contains(Level::Debug, "Loaded 2 instance markers from disk"));
  clocks_.monotonic += 1500ms;
  EXPECT_EQ(store->list_markers_blocking(true).value(), fresh);
}

// Callers that find the listing stale together (a burst of list requests)
// share one scan and its listing; a caller that asks for no cache still scans.
TEST_F(InstanceStoreTest, CallersThatFindTheListingStaleTogetherShareOneScan) {
  for (int i = 0; i < 200; ++i) put(fmt::format("svc-{:03}", i), marker_text(binary_marker(fmt::format("svc-{:03}", i))));
  auto store = open_store();
  ASSERT_EQ(store->list_markers_blocking(true).value()->size(), 200u);
  clocks_.monotonic += 2s;  // stale

  constexpr int kCallers = 8;
  const std::uint64_t before = store->listing_changes();
  std::atomic<int> ready{0};
  std::vector<MarkerListing> got(kCallers);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] {
      ready.fetch_add(1);
      while (ready.load() < kCallers) std::this_thread::yield();
      got[i] = store->list_markers_blocking(true).value();
    });
  }
  for (std::thread& t : callers) t.join();
  EXPECT_EQ(store->listing_changes() - before, 1u) << "scans made";
  for (const MarkerListing& listing : got) EXPECT_EQ(listing, got.front());
  EXPECT_EQ(got.front()->size(), 200u);

  EXPECT_NE(store->list_markers_blocking(false).value(), got.front());
  EXPECT_EQ(store->listing_changes() - before, 2u);
}

TEST_F(InstanceStoreTest, LoadAnswersFromAPresentCacheWhateverItsAgeAndNeverCreatesOne) {
  auto store = open_store();
  put("api", marker_text(binary_marker("api")));
  put("web", marker_text(binary_marker("web")));

  // With the cache absent, load reads the file and leaves the cache absent:
  // the next cached listing scans.
  EXPECT_EQ(store->load_blocking("api"), binary_marker("api"));
  put("db", marker_text(binary_marker("db")));
  CaptureSink sink;
  auto first = store->list_markers_blocking(true).value();
  EXPECT_TRUE(sink.contains(Level::Debug, "Loaded 3 instance markers from disk"));

  // A cached marker is returned even after its file is gone, however old.
  fs::remove(marker_file("api"));
  clocks_.monotonic += 1h;
  EXPECT_EQ(store->load_blocking("api"), binary_marker("api"));
  EXPECT_TRUE(sink.contains(Level::Debug, "Returning cached instance marker for: api"));

  // A name the cached map lacks is read from disk and added to it; the
  // listing handed out before stays as it was.
  auto second = store->list_markers_blocking(false).value();
  put("late", marker_text(binary_marker("late")));
  EXPECT_EQ(store->load_blocking("late"), binary_marker("late"));
  sink.clear();
  auto third = store->list_markers_blocking(true).value();
  EXPECT_TRUE(sink.contains(Level::Debug, "Returning cached instance markers (3 services)"));
  EXPECT_EQ(third->count("late"), 1u);
  EXPECT_EQ(second->count("late"), 0u);
  EXPECT_EQ(first->size(), 3u);
}

TEST_F(InstanceStoreTest, LoadRemovesBadMarkersAndAnswersNone) {
  auto store = open_store();
  put("broken", "{\"service_name\": ");
  put("web", marker_text(binary_marker("api")));
  CaptureSink sink;
  EXPECT_EQ(store->load_blocking("nope"), std::nullopt);
  EXPECT_TRUE(sink.contains(Level::Debug, "No instance marker found for: nope"));

  EXPECT_EQ(store->load_blocking("broken"), std::nullopt);
  EXPECT_FALSE(fs::exists(marker_file("broken")));
  EXPECT_TRUE(sink.contains_text("Failed to load marker for broken: Serialization error: Failed to parse marker file " +
                                 marker_file("broken").string() + ": "));
  EXPECT_TRUE(sink.contains_text(". Removing corrupt marker."));

  EXPECT_EQ(store->load_blocking("web"), std::nullopt);
  EXPECT_FALSE(fs::exists(marker_file("web")));
  EXPECT_TRUE(sink.contains(Level::Warn,
                            "Service name mismatch in marker: expected 'web', found 'api'. Removing marker."));
}

TEST_F(InstanceStoreTest, SaveAndRemoveChangeAPresentCacheWithoutRescanning) {
  auto store = open_store();
  auto before = store->list_markers_blocking(false).value();
  put("web", marker_text(binary_marker("web")));  // not seen until the next scan

  ASSERT_TRUE(store->save_blocking(binary_marker("api")).ok());
  auto after_save = store->list_markers_blocking(true).value();
  ASSERT_EQ(after_save->size(), 1u);
  EXPECT_EQ(after_save->at("api").updated_at, clocks_.utc);
  EXPECT_TRUE(before->empty());  // a listing handed out is a snapshot

  CaptureSink sink;
  ASSERT_TRUE(store->remove_blocking("api").ok());
  EXPECT_TRUE(sink.contains(Level::Info, "Deleted instance marker for service: api"));
  EXPECT_TRUE(store->list_markers_blocking(true).value()->empty());
  EXPECT_EQ(after_save->size(), 1u);
  EXPECT_FALSE(fs::exists(services() / "api"));
}

TEST_F(InstanceStoreTest, RemoveTakesTheServiceDirectoryOnlyWhenEmpty) {
  auto store = open_store();
  ASSERT_TRUE(store->save_blocking(binary_marker("api")).ok());
  write_file(services() / "api/stdout.log", "hello\n");
  ASSERT_TRUE(store->remove_blocking("api").ok());
  EXPECT_FALSE(fs::exists(marker_file("api")));
  EXPECT_EQ(read_file(services() / "api/stdout.log"), "hello\n");

  fs::create_directories(services() / "ghost");
  CaptureSink sink;
  ASSERT_TRUE(store->remove_blocking("ghost").ok());
  EXPECT_FALSE(fs::exists(services() / "ghost"));
  ASSERT_TRUE(store->remove_blocking("never").ok());
  EXPECT_TRUE(sink.contains(Level::Info, "Deleted instance marker for service: never"));

  // A marker that cannot be removed (here: a directory in its place) fails.
  fs::create_directories(marker_file("stuck") / "x");
  auto r = store->remove_blocking("stuck");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string().rfind("File system error at '" + marker_file("stuck").string() +
                                            "': Failed to delete marker file: ",
                                        0),
            0u)
      << r.error().to_string();
}

TEST_F(InstanceStoreTest, FailedWriteKeepsTheOldMarkerAndRemovesItsTemporaryFile) {
  auto store = open_store();
  ASSERT_TRUE(store->save_blocking(binary_marker("api")).ok());
  const std::string old_text = read_file(marker_file("api"));
  auto cached = store->list_markers_blocking(false).value();

  InstanceMarker bigger = binary_marker("api", 200);
  bigger.process->env["PAYLOAD"] = std::string(64 * 1024, 'x');
  // Writes past 4 KiB fail with EFBIG (instead of a signal) while the limit holds.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto r = store->save_blocking(bigger);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(r.ok());
  const std::regex expected("File system error at '" + (services() / "api").string() +
                            R"(/\.instance\.json\.[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\.tmp': )"
                            R"(Failed to write to temp file: File too large)");
  EXPECT_TRUE(std::regex_match(r.error().to_string(), expected)) << r.error().to_string();
  EXPECT_EQ(read_file(marker_file("api")), old_text);
  EXPECT_EQ(store->list_markers_blocking(true).value(), cached);  // cache untouched
  EXPECT_EQ(store->load_blocking("api")->process->pid, 100u);

  // The failed write left no temporary file beside the marker.
  EXPECT_EQ(store->list_markers_blocking(false).value()->at("api").process->pid, 100u);
  EXPECT_EQ(std::distance(fs::directory_iterator(services() / "api"), fs::directory_iterator()), 1);
}

// A save cut short by a crash leaves its temporary file; the next scan of the
// services directory removes it (and any other one no save is writing), so no
// temporary marker outlives a pass. Where no marker is left beside it, the
// newest complete one becomes the marker first (a save cut before its rename,
// as an older version of this program could leave one with a running process).
TEST_F(InstanceStoreTest, AScanRemovesTemporaryFilesAndRecoversACompleteOneWithoutMarker) {
  auto store = open_store();
  ASSERT_TRUE(store->save_blocking(binary_marker("api")).ok());
  const std::string left = ".instance.json.0b6f5a8e-3c1d-4e2f-9a7b-1c2d3e4f5a6b.tmp";
  const std::string older = ".instance.json.5d4c3b2a-1f0e-4d9c-8b7a-6f5e4d3c2b1a.tmp";
  write_file(services() / "api" / left, marker_text(binary_marker("api", 300)));
  write_file(services() / "api" / "stdout.log", "kept");
  InstanceMarker cut = binary_marker("cut", 301);
  cut.updated_at = at("2025-03-05T00:00:00Z");
  write_file(services() / "cut" / left, marker_text(cut));
  write_file(services() / "cut" / older, marker_text(binary_marker("cut", 302)));
  write_file(services() / "torn" / left, marker_text(binary_marker("torn", 303)).substr(0, 40));

  auto listing = store->list_markers_blocking(false);
  ASSERT_TRUE(listing.ok()) << listing.error();
  EXPECT_EQ(listing.value()->size(), 2u);
  EXPECT_EQ(listing.value()->at("api").process->pid, 100u);
  EXPECT_EQ(listing.value()->at("cut").process->pid, 301u);
  EXPECT_FALSE(listing.value()->contains("torn"));
  EXPECT_TRUE(fs::exists(services() / "api" / "stdout.log"));
  for (const std::string name : {"api", "cut", "torn"}) {
    for (const auto& entry : fs::directory_iterator(services() / name)) {
      EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << entry.path();
    }
  }
}

// Sets the modification time of `path` ten seconds back, as a file written
// well before the scan would have it.
void age(const fs::path& path) {
  const auto then = fs::last_write_time(path) - 10s;
  fs::last_write_time(path, then);
}

TEST_F(InstanceStoreTest, AScanDoesNotReadAgainAMarkerThatDidNotChange) {
  auto store = open_store();
  ASSERT_TRUE(store->save_blocking(binary_marker("api")).ok());
  age(marker_file("api"));
  age(services() / "api");
  ASSERT_TRUE(store->list_markers_blocking(false).ok());
  CaptureSink sink;
  const auto listing = store->list_markers_blocking(false);
  ASSERT_TRUE(listing.ok()) << listing.error();
  EXPECT_EQ(listing.value()->at("api").process->pid, 100u);
  EXPECT_FALSE(sink.contains(Level::Info, "Loaded instance marker for service: api"));
}

// Each change behind the store's back after a scan that remembered the
// marker and found its directory clean, and what the next scan must see.
TEST_F(InstanceStoreTest, AScanReadsAgainWhatChangedSinceTheLastOne) {
  const std::string leftover = ".instance.json.0b6f5a8e-3c1d-4e2f-9a7b-1c2d3e4f5a6b.tmp";
  struct Case {
    const char* what;
    std::function<void(const fs::path& dir, InstanceStore&)> change;  // dir: the service's directory
    std::optional<std::uint32_t> pid;  // of the listed marker; none: not listed
  };
  const auto rewrite = [](std::uint32_t pid) {
    return [pid](const fs::path& dir, InstanceStore&) { write_file(dir / "instance.json", marker_text(binary_marker("api", pid))); };
  };
  const std::vector<Case> cases = {
      {"rewritten in place", rewrite(200), 200},
      {"rewritten in place, same size", rewrite(101), 101},
      {"corrupted in place", [](const fs::path& dir, InstanceStore&) { write_file(dir / "instance.json", "{ torn"); },
       std::nullopt},
      {"saved again",
       [](const fs::path&, InstanceStore& s) { ASSERT_TRUE(s.save_blocking(binary_marker("api", 300)).ok()); }, 300},
      {"removed", [](const fs::path& dir, InstanceStore&) { fs::remove(dir / "instance.json"); }, std::nullopt},
      {"replaced by a complete leftover of a save",
       [&leftover](const fs::path& dir, InstanceStore&) {
         write_file(dir / leftover, marker_text(binary_marker("api", 400)));
         fs::remove(dir / "instance.json");
       },
       400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(data());
    auto store = open_store();
    ASSERT_TRUE(store->save_blocking(binary_marker("api")).ok());
    age(marker_file("api"));
    age(services() / "api");
    ASSERT_TRUE(store->list_markers_blocking(false).ok());
    ASSERT_TRUE(store->list_markers_blocking(false).ok());  // from memory now
    c.change(services() / "api", *store);
    const auto listing = store->list_markers_blocking(false);
    ASSERT_TRUE(listing.ok()) << listing.error();
    if (c.pid) {
      ASSERT_TRUE(listing.value()->contains("api"));
      EXPECT_EQ(listing.value()->at("api").process->pid, *c.pid);
    } else {
      EXPECT_FALSE(listing.value()->contains("api"));
    }
    for (const auto& entry : fs::directory_iterator(services() / "api")) {
      EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << entry.path();
    }
  }
}

// A control character is written as six bytes ("\u0001"): 200 KiB of them in
// an environment make a marker of over 1.2 MB.
TEST_F(InstanceStoreTest, AMarkerWithAnEnvironmentOfControlCharactersIsSavedListedAndKept) {
  auto store = open_store();
  InstanceMarker marker = binary_marker("api");
  for (int i = 0; i < 4; ++i) marker.process->env["CONTROL_" + std::to_string(i)] = std::string(50 * 1024, '\x01');
  ASSERT_TRUE(store->save_blocking(marker).ok());
  ASSERT_GT(fs::file_size(marker_file("api")), 1200u * 1000);

  marker.updated_at = clocks_.utc;
  auto listing = InstanceStore::create(data()).value()->list_markers_blocking(false);
  ASSERT_TRUE(listing.ok()) << listing.error();
  ASSERT_EQ(listing.value()->size(), 1u);
  EXPECT_EQ(listing.value()->at("api"), marker);
  EXPECT_EQ(InstanceStore::create(data()).value()->load_blocking("api"), marker);
  EXPECT_TRUE(fs::exists(marker_file("api")));
}

// A marker whose text takes `bytes` bytes, made of control characters (six
// bytes each as written) and plain letters.
InstanceMarker marker_of_size(const std::string& name, Timestamp updated_at, std::size_t bytes) {
  InstanceMarker m = binary_marker(name);
  m.updated_at = updated_at;
  m.process->env["PAYLOAD"] = "";
  const std::size_t base = marker_text(m).size();
  m.process->env["PAYLOAD"] = std::string((bytes - base) / 6, '\x01') + std::string((bytes - base) % 6, 'x');
  return m;
}

TEST_F(InstanceStoreTest, SaveAndLoadAgreeOnTheLargestMarker) {
  auto store = open_store();
  const std::size_t limit = InstanceStore::kMaxMarkerBytes;

  // Exactly at the limit: saved, and read back by a listing of another store.
  const InstanceMarker largest = marker_of_size("api", clocks_.utc, limit);
  ASSERT_TRUE(store->save_blocking(largest).ok());
  EXPECT_EQ(fs::file_size(marker_file("api")), limit);
  auto listing = InstanceStore::create(data()).value()->list_markers_blocking(false);
  ASSERT_TRUE(listing.ok()) << listing.error();
  ASSERT_EQ(listing.value()->size(), 1u);
  EXPECT_EQ(listing.value()->at("api"), largest);

  // One byte more: refused with the reason, nothing written.
  auto too_large = store->save_blocking(marker_of_size("web", clocks_.utc, limit + 1));
  ASSERT_FALSE(too_large.ok());
  EXPECT_EQ(too_large.error().kind(), ErrorKind::ResourceLimit);
  EXPECT_EQ(too_large.error().to_string(),
            fmt::format("Resource limit exceeded: Instance marker for service 'web' takes {} bytes, more than the {} "
                        "bytes a marker file may hold",
                        limit + 1, limit));
  EXPECT_TRUE(fs::is_empty(services() / "web"));  // no marker, no temporary file
  EXPECT_EQ(store->load_blocking("web"), std::nullopt);
}

TEST_F(InstanceStoreTest, ListingFailsWithoutTheServicesDirectoryAndKeepsTheCache) {
  auto store = open_store();
  ASSERT_TRUE(store->save_blocking(binary_marker("api")).ok());
  auto cached = store->list_markers_blocking(false).value();
  fs::remove_all(services());

  auto r = store->list_markers_blocking(false);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "File system error at '" + services().string() +
                                       "': Failed to read services directory: No such file or directory");
  EXPECT_EQ(store->list_markers_blocking(true).value(), cached);

  // A save puts the directories back.
  ASSERT_TRUE(store->save_blocking(binary_marker("web")).ok());
  EXPECT_TRUE(fs::exists(marker_file("web")));
}

TEST_F(InstanceStoreTest, ListingsHandedOutStayIntactWhileOthersChangeTheCache) {
  auto store = open_store();
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(store->save_blocking(binary_marker("s" + std::to_string(i))).ok());
  ASSERT_TRUE(store->list_markers_blocking(false).ok());

  std::atomic<bool> done{false};
  std::atomic<int> listings{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 2; ++t) {
    readers.emplace_back([&] {
      while (!done.load()) {
        auto listing = store->list_markers_blocking(true).value();
        const std::size_t size = listing->size();
        std::size_t seen = 0;
        for (const auto& [name, marker] : *listing) {
          EXPECT_EQ(name, marker.service_name);
          ++seen;
        }
        EXPECT_EQ(seen, size);
        (void)store->load_blocking("s1");
        ++listings;
      }
    });
  }
  std::vector<std::thread> writers;
  for (int t = 0; t < 2; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < 30; ++i) {
        const std::string name = "w" + std::to_string(t) + "-" + std::to_string(i % 5);
        EXPECT_TRUE(store->save_blocking(binary_marker(name, static_cast<std::uint32_t>(i))).ok());
        if (i % 3 == 0) {
          EXPECT_TRUE(store->remove_blocking(name).ok());
        }
      }
    });
  }
  for (auto& w : writers) w.join();
  done = true;
  for (auto& r : readers) r.join();
  EXPECT_GT(listings.load(), 0);

  // The cached map and the disk agree once the writers are done.
  auto cached = store->list_markers_blocking(true).value();
  auto scanned = store->list_markers_blocking(false).value();
  EXPECT_EQ(*cached, *scanned);
}

// ---- a save killed at any moment -------------------------------------------

constexpr const char* kSaverVariable = "ZORVANE_TEST_MARKER_SAVER_DATA_DIR";
constexpr std::size_t kPayloadBytes = 200 * 1024;

// A marker whose content all follows from its generation, so that a mix of
// two generations cannot pass for either.
InstanceMarker generation_marker(std::uint32_t generation) {
  InstanceMarker m = binary_marker("api", generation);
  m.process->args = {std::to_string(generation)};
  m.process->env = {{"PAYLOAD", std::string(kPayloadBytes, static_cast<char>('a' + generation % 26))}};
  return m;
}

bool consistent(const InstanceMarker& m) {
  if (m.service_name != "api" || !m.process || m.process->args.size() != 1) return false;
  return m.process->args[0] == std::to_string(m.process->pid) && m.process->env.size() == 1 &&
         m.process->env.at("PAYLOAD") == std::string(kPayloadBytes, static_cast<char>('a' + m.process->pid % 26));
}

// When the test binary is started again with the variable set, the global
// set-up turns it into the saving child: it saves markers of growing
// generations until it is killed.
class MarkerSaverChild : public ::testing::Environment {
 public:
  void SetUp() override {
    const char* dir = std::getenv(kSaverVariable);
    if (dir == nullptr) return;
    auto store = InstanceStore::create(dir).value();
    for (std::uint32_t generation = 1;; ++generation) (void)store->save_blocking(generation_marker(generation));
  }
};
[[maybe_unused]] ::testing::Environment* const kMarkerSaverChild =
    ::testing::AddGlobalTestEnvironment(new MarkerSaverChild);

TEST_F(InstanceStoreTest, SaveKilledAtAnyMomentLeavesTheOldOrTheNewMarker) {
  auto store = open_store();
  const fs::path self = fs::read_symlink("/proc/self/exe");
  std::random_device seed_source;
  const unsigned seed = seed_source();
  std::mt19937 random(seed);
  SCOPED_TRACE("seed " + std::to_string(seed));

  for (int round = 0; round < 12; ++round) {
    ASSERT_TRUE(store->save_blocking(generation_marker(0)).ok());
    ::setenv(kSaverVariable, data().c_str(), 1);
    auto child = testing::ChildProcess::spawn({self.string()});
    ::unsetenv(kSaverVariable);

    // Wait (as a failure guard only) until the child has replaced the marker
    // at least once, then kill it somewhere in its loop.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    for (;;) {
      auto seen = store->load_marker_from_file(marker_file("api"));
      ASSERT_TRUE(seen.ok()) << seen.error().to_string();
      if (seen.value().process->pid != 0) break;
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the saving child never saved";
      std::this_thread::sleep_for(1ms);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 4000));
    ::kill(child.pid(), SIGKILL);
    child.reap();

    auto after = store->load_marker_from_file(marker_file("api"));
    ASSERT_TRUE(after.ok()) << "round " << round << ": " << after.error().to_string();
    EXPECT_TRUE(consistent(after.value())) << "round " << round;
    auto listing = InstanceStore::create(data()).value()->list_markers_blocking(false);
    ASSERT_TRUE(listing.ok());
    ASSERT_EQ(listing.value()->size(), 1u);
    EXPECT_EQ(listing.value()->at("api"), after.value());
    // The scan removed a temporary file the kill may have left.
    for (const auto& entry : fs::directory_iterator(services() / "api")) {
      EXPECT_EQ(entry.path().filename(), "instance.json") << "round " << round;
    }
  }
}

}  // namespace
}  // namespace zorvane::reconciler
