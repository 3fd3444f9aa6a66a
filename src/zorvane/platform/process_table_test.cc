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

// A record with a start stamp is judged by the stamp alone where the table
// can: the wall-clock times (which any step of the clock moves) play no
// part. Where the table cannot (no ticks read, no boot id), the record's
// wall-clock time decides as for a record without one.
TEST(ProcessTable, AStampedRecordIsKnownByItsTicksAndBoot) {
  using namespace std::chrono_literals;
  const auto boot = WallClock::time_point(1'700'000'000s);
  ProcessEntry ticked;
  ticked.pid = 100;
  ticked.start_ticks = 1000;
  ticked.start_time = boot + 10s;
  ProcessEntry unticked = ticked;
  unticked.pid = 101;
  unticked.start_ticks.reset();
  const ProcessTable table({ticked, unticked}, boot, "boot-a");
  const ProcessTable unknown_boot({ticked}, boot);

  const struct {
    const char* name;
    const ProcessTable* table;
    uint32_t pid;
    RecordedStart recorded;
    Identity identity;
  } cases[] = {
      {"same ticks and boot, wall time 30 s off", &table, 100, {boot + 40s, StartStamp{1000, "boot-a"}},
       Identity::Same},
      {"same ticks, recorded before this boot's wall time", &table, 100, {boot - 1h, StartStamp{1000, "boot-a"}},
       Identity::Same},
      {"other ticks, same wall time", &table, 100, {boot + 10s, StartStamp{1001, "boot-a"}}, Identity::Different},
      {"another boot", &table, 100, {boot + 10s, StartStamp{1000, "boot-b"}}, Identity::Different},
      {"no ticks read: the wall time decides", &table, 101, {boot + 11s, StartStamp{1000, "boot-a"}},
       Identity::Same},
      {"no ticks read, wall time off", &table, 101, {boot + 40s, StartStamp{1000, "boot-a"}}, Identity::Different},
      {"boot id unknown: the wall time decides", &unknown_boot, 100, {boot + 40s, StartStamp{1000, "boot-a"}},
       Identity::Different},
      {"no stamp: the wall time decides", &table, 100, {boot + 11s}, Identity::Same},
  };
  for (const auto& c : cases) EXPECT_EQ(c.table->identity(c.pid, c.recorded, 2s), c.identity) << c.name;
}

}  // namespace
}  // namespace zorvane::platform
