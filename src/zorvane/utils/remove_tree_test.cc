#include <gtest/gtest.h>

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

}  // namespace
}  // namespace zorvane
