// The data directory's lock: a second orchestrator on the directory is
// refused before it builds the reconciler (so before any marker is read or
// written), the lock outlives the data reset (the directory's own or a link
// the reset replaces), it goes with the orchestrator, and no child process
// inherits it.
#include "zorvane/orchestrator/data_dir_lock.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>

#include "support/child_process.h"
#include "support/orchestrator_harness.h"
#include "zorvane/orchestrator/orchestrator.h"

namespace zorvane::orchestrator {
namespace {
namespace fs = std::filesystem;

std::string refusal(const fs::path& data_dir, pid_t pid) {
  return fmt::format("State error: Data directory '{}' is in use by another orchestrator (pid {})",
                     data_dir.native(), pid);
}

// Every file below `dir` with its contents and modification time.
std::vector<std::string> snapshot(const fs::path& dir) {
  std::vector<std::string> entries;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    const auto stamp = entry.last_write_time().time_since_epoch().count();
    std::string line = fmt::format("{} {}", entry.path().native(), stamp);
    if (entry.is_regular_file()) line += " " + testing::read_file(entry.path());
    entries.push_back(std::move(line));
  }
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

TEST_F(DataDirLockTest, ASecondOrchestratorIsRefusedBeforeItTouchesAMarker) {
  const OrchestratorConfig config = testing::orchestrator_config(dir_);
  auto first = build(config);
  testing::write_file(config.data_dir / "services" / "web" / "instance.json", R"({"left":"by the first"})");
  testing::write_file(config.data_dir / "services" / "web" / ".instance.json.1234.tmp", "{");
  const std::vector<std::string> before = snapshot(config.data_dir / "services");

  auto second = try_build(config);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().to_string(), refusal(config.data_dir, ::getpid()));
  EXPECT_EQ(reconcilers_built(logs_), 1u);  // the second never built its reconciler
  EXPECT_EQ(snapshot(config.data_dir / "services"), before);
  EXPECT_EQ(testing::read_file(config.data_dir / DataDirLock::kFileName), fmt::format("{}\n", ::getpid()));

  // The lock goes with the orchestrator.
  first.reset();
  EXPECT_TRUE(try_build(config).ok());
}

TEST_F(DataDirLockTest, TheDataResetKeepsTheDirectoryLocked) {
  struct Case {
    const char* name;
    bool data_dir_is_link;
  };
  for (const Case c : {Case{"a directory", false}, Case{"a link the reset replaces", true}}) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    OrchestratorConfig config = testing::orchestrator_config(dir);
    if (c.data_dir_is_link) {
      fs::create_directories(dir / "elsewhere");
      fs::create_symlink(dir / "elsewhere", config.data_dir);
    }
    auto orch = build(config);
    testing::write_file(config.data_dir / "services" / "web" / "stdout.log", "gone after the reset");
    ASSERT_TRUE(run(orch->reset_data()).ok());
    EXPECT_FALSE(fs::exists(config.data_dir / "services" / "web"));
    EXPECT_EQ(fs::is_symlink(config.data_dir), false);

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
