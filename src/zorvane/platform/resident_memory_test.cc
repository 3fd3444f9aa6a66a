#include "zorvane/platform/resident_memory.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace zorvane::platform {
namespace {

// Relocated read-only data (pointers fixed up at load time, kept in a
// writable segment that is then made read-only) and a virtual call: dropped
// with the clean pages, they would read back the file's unrelocated bytes.
const char* const kNames[] = {"first", "second", "third"};

struct Shape {
  virtual ~Shape() = default;
  virtual int sides() const = 0;
};
struct Triangle : Shape {
  int sides() const override { return 3; }
};

// Resident KiB of this executable's mappings that are not writable.
long resident_read_only_kib() {
  std::ifstream maps("/proc/self/smaps");
  std::string line;
  long kib = 0;
  bool counting = false;
  while (std::getline(maps, line)) {
    std::istringstream in(line);
    if (line.rfind("Rss:", 0) == 0) {
      std::string key;
      long v = 0;
      in >> key >> v;
      if (counting) kib += v;
      continue;
    }
    // A mapping's header: "start-end perms offset dev inode [path]".
    std::string range, perms, offset, dev, inode, path;
    in >> range >> perms >> offset >> dev >> inode >> path;
    if (range.find('-') != std::string::npos && perms.size() == 4) {
      counting = perms[1] == '-' && path.find("zorvane_platform_tests") != std::string::npos;
    }
  }
  return kib;
}

TEST(ReleaseUnusedMemory, GivesBackCleanPagesAndLeavesEveryValueAsItWas) {
  std::vector<std::unique_ptr<std::string>> heap;
  for (int i = 0; i < 2000; ++i) heap.push_back(std::make_unique<std::string>(100, static_cast<char>('a' + i % 26)));
  heap.erase(heap.begin(), heap.begin() + 1500);  // freed blocks for the trim
  const std::unique_ptr<Shape> shape = std::make_unique<Triangle>();
  const long before = resident_read_only_kib();
  ASSERT_GT(before, 0);

  release_unused_memory();

  const long after = resident_read_only_kib();
  EXPECT_LT(after, before);
  EXPECT_STREQ(kNames[0], "first");
  EXPECT_STREQ(kNames[2], "third");
  EXPECT_EQ(shape->sides(), 3);
  for (size_t i = 0; i < heap.size(); ++i) {
    EXPECT_EQ(*heap[i], std::string(100, static_cast<char>('a' + (i + 1500) % 26)));
  }
  release_unused_memory();  // again, from another thread
  std::thread([] { release_unused_memory(); }).join();
  EXPECT_EQ(shape->sides(), 3);
}

}  // namespace
}  // namespace zorvane::platform
