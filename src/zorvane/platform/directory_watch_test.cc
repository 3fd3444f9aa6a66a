// The directory watch tells of what a caller of the store must not miss (a
// file replaced, removed, closed after writing, a directory made or gone)
// and stays quiet for what it must not wake for (writes to a file kept open,
// reads).
#include "zorvane/platform/directory_watch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace zorvane::platform {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> names(const DirectoryWatch::Notices& notices) {
  std::vector<std::string> out;
  for (const DirectoryWatch::Change& c : notices.changes) out.push_back(c.name);
  return out;
}

void write_and_close(const fs::path& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
}

TEST(DirectoryWatch, NamesEachChangeThatReplacesRemovesOrClosesAnEntry) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> change;
    std::string named;  // the entry the notices name
    bool is_dir = false;
  };
  const std::vector<Case> cases = {
      {"a file written and closed", [](const fs::path& d) { write_and_close(d / "instance.json", "{}"); },
       "instance.json"},
      {"a file renamed into place",
       [](const fs::path& d) {
         write_and_close(d / ".tmp", "{}");
         fs::rename(d / ".tmp", d / "instance.json");
       },
       "instance.json"},
      {"a file removed", [](const fs::path& d) { fs::remove(d / "instance.json"); }, "instance.json"},
      {"a directory made", [](const fs::path& d) { fs::create_directory(d / "svc"); }, "svc", true},
      {"its mode changed", [](const fs::path& d) { fs::permissions(d / "instance.json", fs::perms::owner_read); },
       "instance.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir tmp;
    write_and_close(tmp / "instance.json", "{}");
    Result<std::unique_ptr<DirectoryWatch>> watch = DirectoryWatch::create();
    ASSERT_TRUE(watch.ok()) << watch.error();
    ASSERT_TRUE((*watch)->add(tmp.path()).value());
    EXPECT_TRUE((*watch)->take().changes.empty());

    c.change(tmp.path());
    // Queued by the call that made the change: no wait.
    const DirectoryWatch::Notices notices = (*watch)->take();
    ASSERT_FALSE(notices.changes.empty());
    for (const DirectoryWatch::Change& change : notices.changes) {
      EXPECT_EQ(change.dir, tmp.path());
      EXPECT_FALSE(change.gone);
    }
    EXPECT_EQ(names(notices).back(), c.named);
    EXPECT_EQ(notices.changes.back().is_dir, c.is_dir);
    EXPECT_FALSE(notices.overflow);
    EXPECT_TRUE((*watch)->take().changes.empty());
  }
}

// A service's log grows with every line it writes and its pipe carries every
// line; neither may wake the store. Reading a marker may not either.
TEST(DirectoryWatch, WritesToAFileKeptOpenAndReadsAreNotNoticed) {
  testing::TempDir tmp;
  write_and_close(tmp / "instance.json", "{}");
  const int log = ::open((tmp / "stdout.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  ASSERT_GE(log, 0);
  Result<std::unique_ptr<DirectoryWatch>> watch = DirectoryWatch::create();
  ASSERT_TRUE(watch.ok()) << watch.error();
  ASSERT_TRUE((*watch)->add(tmp.path()).value());

  for (int i = 0; i < 100; ++i) ASSERT_EQ(::write(log, "line\n", 5), 5);
  EXPECT_EQ(testing::read_file(tmp / "instance.json"), "{}");
  EXPECT_TRUE((*watch)->take().changes.empty());

  ::close(log);  // closed after writing: now it is noticed
  EXPECT_EQ(names((*watch)->take()), std::vector<std::string>{"stdout.log"});
}

TEST(DirectoryWatch, AWatchedDirectoryThatGoesSaysSoAndAMissingOneIsNoDirectory) {
  testing::TempDir tmp;
  fs::create_directory(tmp / "svc");
  Result<std::unique_ptr<DirectoryWatch>> watch = DirectoryWatch::create();
  ASSERT_TRUE(watch.ok()) << watch.error();
  ASSERT_TRUE((*watch)->add(tmp / "svc").value());
  EXPECT_FALSE((*watch)->add(tmp / "none").value());
  EXPECT_EQ((*watch)->watched(), 1u);

  fs::remove(tmp / "svc");
  const DirectoryWatch::Notices notices = (*watch)->take();
  ASSERT_FALSE(notices.changes.empty());
  EXPECT_TRUE(notices.changes.back().gone);
  EXPECT_EQ(notices.changes.back().dir, tmp / "svc");
  EXPECT_EQ((*watch)->watched(), 0u);
}

}  // namespace
}  // namespace zorvane::platform
