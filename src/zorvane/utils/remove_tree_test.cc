#include <gtest/gtest.h>

#include "support/file_modes.h"
#include "support/temp_dir.h"
#include "zorvane/utils/files.h"

namespace zorvane {
namespace {
namespace fs = std::filesystem;

TEST(RemoveTreeNoFollow, RemovesLinksButNeverWhatTheyName) {
  testing::TempDir dir;
  testing::write_file(dir / "outside" / "keep.txt", "keep");
  testing::write_file(dir / "tree" / "a" / "b" / "file", "x");
  fs::create_symlink(dir / "outside", dir / "tree" / "a" / "to-dir");
  fs::create_symlink(dir / "outside" / "keep.txt", dir / "tree" / "to-file");
  fs::create_symlink(dir / "tree", dir / "link-to-tree");

  struct Case {
    fs::path path;
    bool tree_after;
  };
  const Case cases[] = {
      {dir / "link-to-tree", true},  // the link itself, not the tree it names
      {dir / "tree/", false},
      {dir / "missing", false},
  };
  for (const Case& c : cases) {
    std::string error;
    ASSERT_TRUE(remove_tree_no_follow(c.path, error)) << c.path << ": " << error;
    EXPECT_FALSE(fs::exists(fs::symlink_status(c.path)));
    EXPECT_EQ(fs::exists(dir / "tree"), c.tree_after) << c.path;
    EXPECT_EQ(testing::read_file(dir / "outside" / "keep.txt"), "keep");
  }
}

TEST(RemoveTreeNoFollow, ReportsTheSystemsTextWhenItCannotRemove) {
  testing::TempDir dir;
  testing::write_file(dir / "plain", "x");
  std::string error;
  EXPECT_FALSE(remove_tree_no_follow(dir / "plain" / "below", error));
  EXPECT_EQ(error, "Not a directory");
}

// What a directory holds goes; the directory itself stays, and so does a
// link that names it: the link is followed once, to the directory it names,
// and nothing below is followed (a link inside loses itself, not its target).
TEST(EmptyDirectoryNoFollow, EmptiesTheDirectoryAPathNamesAndKeepsItAndTheLink) {
  struct Case {
    const char* name;
    bool through_link;
  };
  for (const Case c : {Case{"a directory", false}, Case{"a link to a directory", true}}) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    testing::write_file(dir / "outside" / "keep.txt", "keep");
    testing::write_file(dir / "target" / "a" / "b" / "file", "x");
    testing::write_file(dir / "target" / "top", "x");
    testing::write_file(dir / "target" / "zorvane.lock", "4242\n");
    fs::create_symlink(dir / "outside", dir / "target" / "a" / "to-dir");
    fs::create_symlink(dir / "outside", dir / "target" / "to-dir");
    const fs::path given = c.through_link ? dir / "link" : dir / "target";
    if (c.through_link) fs::create_symlink(dir / "target", given);

    std::string error;
    ASSERT_TRUE(empty_directory_no_follow(given, "zorvane.lock", error)) << error;
    EXPECT_EQ(fs::is_symlink(given), c.through_link);
    if (c.through_link) {
      EXPECT_EQ(fs::read_symlink(given), dir / "target");
    }
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(dir / "target")) left.push_back(entry.path().filename());
    EXPECT_EQ(left, std::vector<std::string>{"zorvane.lock"});
    EXPECT_EQ(testing::read_file(dir / "target" / "zorvane.lock"), "4242\n");
    EXPECT_EQ(testing::read_file(dir / "outside" / "keep.txt"), "keep");
  }
}

TEST(EmptyDirectoryNoFollow, AMissingDirectoryIsNoErrorAndAFileIsNamed) {
  testing::TempDir dir;
  testing::write_file(dir / "plain", "x");
  std::string error;
  EXPECT_TRUE(empty_directory_no_follow(dir / "missing", "", error)) << error;
  EXPECT_FALSE(fs::exists(dir / "missing"));
  EXPECT_FALSE(empty_directory_no_follow(dir / "plain", "", error));
  EXPECT_EQ(error, "Not a directory");
  EXPECT_EQ(testing::read_file(dir / "plain"), "x");
}

// Under the usual mask of 022 every directory made is its owner's alone; one
// that exists (or a link to one) keeps its mode; a file or a dangling link
// in the way is an error, and nothing is made through it.
TEST(CreatePrivateDirectories, MakesEachMissingDirectoryOwnerOnlyAndLeavesTheRest) {
  const testing::ScopedMask mask(022);
  using testing::mode_of;
  testing::TempDir dir;
  fs::create_directory(dir / "shared");
  fs::permissions(dir / "shared", fs::perms(0755));
  fs::create_symlink(dir / "shared", dir / "link");
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  testing::write_file(dir / "plain", "x");

  std::error_code ec;
  ASSERT_TRUE(create_private_directories(dir / "shared" / "a" / "b/", ec)) << ec.message();
  EXPECT_EQ(mode_of(dir / "shared"), 0755u);
  EXPECT_EQ(mode_of(dir / "shared" / "a"), 0700u);
  EXPECT_EQ(mode_of(dir / "shared" / "a" / "b"), 0700u);
  EXPECT_TRUE(create_private_directories(dir / "link", ec)) << ec.message();
  EXPECT_EQ(mode_of(dir / "shared"), 0755u);

  EXPECT_FALSE(create_private_directories(dir / "dangling", ec));
  EXPECT_EQ(ec.message(), "File exists");
  EXPECT_FALSE(fs::exists(dir / "nowhere"));
  EXPECT_FALSE(create_private_directories(dir / "plain" / "below", ec));
  EXPECT_EQ(ec.message(), "Not a directory");
}

}  // namespace
}  // namespace zorvane
