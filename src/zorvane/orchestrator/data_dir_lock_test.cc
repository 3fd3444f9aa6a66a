// The data directory's lock: a second orchestrator on the directory is
// refused before it opens anything in it (the history, a marker), the lock
// outlives the data reset (of the directory or of the directory a link
// names), it goes with the orchestrator, and no child process inherits it.
#include "zorvane/orchestrator/data_dir_lock.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "support/child_process.h"
#include "support/orchestrator_harness.h"
#include "zorvane/orchestrator/history_store.h"
#include "zorvane/orchestrator/orchestrator.h"
#include "zorvane/orchestrator/sqlite.h"

namespace zorvane::orchestrator {
using manifest::Manifest;

namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string refusal(const fs::path& data_dir, pid_t pid) {
  return fmt::format("State error: Data directory '{}' is in use by another orchestrator (pid {})",
                     data_dir.native(), pid);
}

// `dir` and every entry below it: path, type and mode, size, modification
// time to the nanosecond, and a file's bytes.
std::vector<std::string> snapshot(const fs::path& dir) {
  auto line = [](const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return p.native() + " gone";
    std::string text = fmt::format("{} {:o} {} {}.{:09}", p.native(), st.st_mode, st.st_size, st.st_mtim.tv_sec,
                                   st.st_mtim.tv_nsec);
    if (S_ISREG(st.st_mode)) text += " " + testing::read_file(p);
    return text;
  };
  std::vector<std::string> entries{line(dir)};
  for (const auto& entry : fs::recursive_directory_iterator(dir)) entries.push_back(line(entry.path()));
  std::sort(entries.begin(), entries.end());
  return entries;
}

size_t reconcilers_built(const log::CaptureSink& logs) {
  const auto events = logs.events();
  return static_cast<size_t>(std::count_if(events.begin(), events.end(), [](const log::Event& e) {
    return e.message.starts_with("Initialized Reconciler with config: ");
  }));
}

class DataDirLockTest : public testing::OrchestratorFixture {
 protected:
  log::CaptureSink logs_;
};

// Refused before anything in the directory is opened: the history (in the
// middle of one of the holder's write transactions, which a second store's
// own would wait behind and then fail on) and the markers are left exactly
// as they were, bytes and times.
TEST_F(DataDirLockTest, ASecondOrchestratorIsRefusedBeforeItTouchesAnything) {
  const OrchestratorConfig config = testing::orchestrator_config(dir_);
  auto first = build(config);
  ASSERT_TRUE(run(first->apply_manifest(Manifest{"1", {}, {}, {}})).ok());
  testing::write_file(config.data_dir / "services" / "web" / "instance.json", R"({"left":"by the first"})");
  testing::write_file(config.data_dir / "services" / "web" / ".instance.json.1234.tmp", "{");
  std::string error;
  auto holder = sqlite::Connection::open(config.data_dir / HistoryStore::kFileName, 50ms, error);
  ASSERT_NE(holder, nullptr) << error;
  auto in_progress = sqlite::Transaction::begin(*holder, sqlite::Transaction::Kind::Write, error);
  ASSERT_TRUE(in_progress.has_value()) << error;
  const std::vector<std::string> before = snapshot(config.data_dir);

  auto second = try_build(config);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().to_string(), refusal(config.data_dir, ::getpid()));
  EXPECT_EQ(reconcilers_built(logs_), 1u);  // the second never built its reconciler
  EXPECT_EQ(snapshot(config.data_dir), before);
  EXPECT_EQ(testing::read_file(config.data_dir / DataDirLock::kFileName), fmt::format("{}\n", ::getpid()));

  // The lock goes with the orchestrator.
  in_progress.reset();
  holder.reset();
  first.reset();
  EXPECT_TRUE(try_build(config).ok());
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

ino_t inode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The resets empty what the configured directories name, the target of a
// link included, and a link stays the link the user made (the data stays on
// the disk the user chose). The data directory stays locked throughout, on
// the same lock file, and afterwards holds only that, the fresh history and
// the markers' directory; what a link inside named is left alone.
TEST_F(DataDirLockTest, TheResetsEmptyWhatTheDirectoriesNameAndKeepTheLinksAndTheLock) {
  struct Case {
    const char* name;
    bool links;
  };
  for (const Case c : {Case{"directories", false}, Case{"links to directories", true}}) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    OrchestratorConfig config = testing::orchestrator_config(dir);
    const fs::path data = c.links ? dir / "disk" / "data" : config.data_dir;
    const fs::path cache = c.links ? dir / "disk" / "cache" : config.cache_dir;
    if (c.links) {
      fs::create_directories(data);
      fs::create_directories(cache);
      fs::create_symlink(data, config.data_dir);
      fs::create_symlink(cache, config.cache_dir);
    }
    auto orch = build(config);
    ASSERT_TRUE(run(orch->apply_manifest(Manifest{"1", {}, {}, {}})).ok());
    testing::write_file(data / "services" / "web" / "instance.json", R"({"service_name":"web"})");
    testing::write_file(data / "services" / "web" / "stdout.log", "gone after the reset");
    testing::write_file(data / "services" / "web" / "stdout.log.1", "gone after the reset");
    testing::write_file(data / "left.txt", "gone after the reset");
    testing::write_file(cache / "services" / "web" / "abc" / "extracted" / "bin", "gone after the reset");
    testing::write_file(dir / "outside" / "keep.txt", "keep");
    fs::create_symlink(dir / "outside", data / "services" / "out");
    fs::create_symlink(dir / "outside", cache / "out");
    const ino_t lock_file = inode_of(data / DataDirLock::kFileName);

    ASSERT_TRUE(run(orch->reset_data()).ok());
    ASSERT_TRUE(run(orch->reset_cache()).ok());
    EXPECT_EQ(fs::is_symlink(config.data_dir), c.links);
    EXPECT_EQ(fs::is_symlink(config.cache_dir), c.links);
    if (c.links) {
      std::error_code ec;
      EXPECT_EQ(fs::read_symlink(config.data_dir, ec), data);
      EXPECT_EQ(fs::read_symlink(config.cache_dir, ec), cache);
    }
    EXPECT_EQ(names_in(data), (std::vector<std::string>{"services", "zorvane.db", "zorvane.lock"}));
    EXPECT_EQ(names_in(data / "services"), std::vector<std::string>{});
    EXPECT_EQ(names_in(cache), std::vector<std::string>{});
    EXPECT_EQ(inode_of(data / DataDirLock::kFileName), lock_file);
    EXPECT_EQ(testing::read_file(data / DataDirLock::kFileName), fmt::format("{}\n", ::getpid()));
    auto history = run(orch->list_manifests());
    ASSERT_TRUE(history.ok()) << history.error();
    EXPECT_TRUE(history.value().empty());
    EXPECT_EQ(testing::read_file(dir / "outside" / "keep.txt"), "keep");

    auto second = try_build(config);
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().to_string(), refusal(config.data_dir, ::getpid()));
  }
}

TEST(DataDirLock, AProgramStartedWhileItIsHeldDoesNotInheritIt) {
  testing::TempDir dir;
  auto held = DataDirLock::acquire(dir.path());
  ASSERT_TRUE(held.ok()) << held.error();
  // A plain fork and exec, which closes nothing by itself (as the programs a
  // window toolkit or a URL opener start): only close-on-exec keeps the
  // descriptor from the new program.
  testing::ChildProcess child = testing::ChildProcess::fork([] {
    ::execlp("sleep", "sleep", "60", static_cast<char*>(nullptr));
    return 127;
  });
  const fs::path comm = fs::path("/proc") / std::to_string(child.pid()) / "comm";
  ASSERT_TRUE(testing::wait_until([&] { return testing::read_file(comm) == "sleep\n"; })) << "the child never ran sleep";
  held.value().reset();
  auto again = DataDirLock::acquire(dir.path());
  EXPECT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(::kill(child.pid(), 0), 0);  // the program still runs
}

}  // namespace
}  // namespace zorvane::orchestrator
