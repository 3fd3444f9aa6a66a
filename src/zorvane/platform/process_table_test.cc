#include "zorvane/platform/process_table.h"

#include <gtest/gtest.h>

namespace zorvane::platform {
namespace {

TEST(ProcessTable, FamilyAndIdentityQuestions) {
  using namespace std::chrono_literals;
  const auto boot = WallClock::time_point(1'700'000'000s);
  auto proc = [&](uint32_t pid, uint32_t ppid, uint32_t pgid, std::optional<WallClock::duration> after_boot) {
    ProcessEntry e;
    e.pid = pid;
    e.ppid = ppid;
    e.pgid = pgid;
    e.state = 'S';
    if (after_boot) e.start_time = boot + *after_boot;
    return e;
  };
  // 100 leads group 100 with child 101 and grandchild 102; 103 is a child of
  // 100 in a group of its own; 104 has no known start time.
  const ProcessTable table({proc(102, 101, 100, 30s), proc(1, 0, 1, 0s), proc(100, 1, 100, 10s),
                            proc(101, 100, 100, 20s), proc(103, 100, 103, 40s), proc(104, 1, 104, std::nullopt)},
                           boot);
  EXPECT_EQ(table.children_of(100), (std::vector<uint32_t>{101, 103}));
  EXPECT_EQ(table.children_of(102), (std::vector<uint32_t>{}));
  EXPECT_EQ(table.children_of(999), (std::vector<uint32_t>{}));
  EXPECT_EQ(table.children_of(0), (std::vector<uint32_t>{}));
  EXPECT_EQ(table.group_members(100), (std::vector<uint32_t>{100, 101, 102}));
  EXPECT_EQ(table.group_members(0), (std::vector<uint32_t>{}));
  ASSERT_NE(table.find(103), nullptr);
  EXPECT_EQ(table.find(103)->ppid, 100u);
  EXPECT_EQ(table.find(105), nullptr);

  const struct {
    uint32_t pid;
    WallClock::time_point expected;
    Identity identity;
  } cases[] = {
      {100, boot + 10s, Identity::Same},
      {100, boot + 12s, Identity::Same},  // the tolerance, inclusive
      {100, boot + 8s, Identity::Same},
      {100, boot + 12s + 1ms, Identity::Different},
      {100, boot + 7s, Identity::Different},
      {1, boot - 1s, Identity::Different},  // recorded before this boot
      {104, boot + 10s, Identity::Different},  // start time unknown
      {105, boot + 10s, Identity::Gone},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(table.identity(c.pid, c.expected, 2s), c.identity) << c.pid << " at " << (c.expected - boot).count();
  }
}

}  // namespace
}  // namespace zorvane::platform
