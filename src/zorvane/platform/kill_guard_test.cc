// Signals never reach what cannot be a service: ids 0 and 1, ids beyond the
// signed 32-bit range, this process, its threads and its own group, and the
// processes it descends from with their threads and groups.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <sys/syscall.h>

#include <atomic>
#include <cerrno>
#include <limits>
#include <thread>

#include <fmt/format.h>

#include "zorvane/platform/fake_system.h"

namespace zorvane::platform {
namespace {

// Every form of a target that must be refused, for a process with pid `self`
// in group `group`.
std::vector<int64_t> refused_targets(int64_t self, int64_t group) {
  return {0,
          1,
          -1,
          self,
          -self,
          group,
          -group,
          int64_t{1} << 31,
          -(int64_t{1} << 31),
          (int64_t{1} << 32) + 5,  // would truncate to 5 as a C int
          std::numeric_limits<int64_t>::max(),
          std::numeric_limits<int64_t>::min()};
}

TEST(KillGuard, RefusedTargetsSendNothing) {
  FakeSystem fake;
  fake.set_self(4242, 4200);
  for (int64_t target : refused_targets(4242, 4200)) {
    for (int signal : {SIGTERM, SIGKILL, 0}) {
      auto r = fake.kill(target, signal);
      ASSERT_FALSE(r.ok()) << target;
      EXPECT_EQ(r.error().kind(), ErrorKind::Process) << target;
      EXPECT_TRUE(fake.check_signal_target(target, signal).error() == r.error());
    }
  }
  EXPECT_TRUE(fake.sent_signals().empty());
  EXPECT_EQ(fake.kill(-1, SIGTERM).error().to_string(),
            "Process error: Refusing to send signal 15 to process group 1: not the id of a service process");
  EXPECT_EQ(fake.kill(4242, SIGKILL).error().to_string(),
            "Process error: Refusing to send signal 9 to process 4242: it is this process");
  EXPECT_EQ(fake.kill(-4200, SIGTERM).error().to_string(),
            "Process error: Refusing to send signal 15 to process group 4200: it is this process's own group");
}

// This process (4242, group 4200, thread 4243) was started by 4100 (group
// 4000, thread 4101), which was started by 4000, a child of init; 5000 is a
// sibling in the parent's group, 6000 a stranger.
TEST(KillGuard, TheAncestorsTheirThreadsAndTheirGroupsAreRefused) {
  using namespace std::chrono_literals;
  FakeSystem fake;
  fake.set_self(4242, 4200);
  const auto started = fake.boot_time() + 100s;
  const auto entry = [&](uint32_t pid, uint32_t ppid, uint32_t pgid) {
    ProcessEntry e;
    e.pid = pid;
    e.ppid = ppid;
    e.pgid = pgid;
    e.start_time = started;
    return e;
  };
  fake.set_processes({entry(4242, 4100, 4200), entry(4100, 4000, 4000), entry(4000, 1, 4000),
                      entry(5000, 4100, 4000), entry(6000, 1, 6000)});
  fake.add_thread(4243, 4242);
  fake.add_thread(4101, 4100);
  const struct {
    int64_t target;
    const char* reason;  // null: allowed
  } cases[] = {
      {4100, "it is an ancestor of this process"},
      {4000, "it is an ancestor of this process"},
      {4243, "it is a thread of this process"},
      {4101, "it is a thread of an ancestor of this process"},
      {-4000, "it is the process group of an ancestor of this process"},
      {-4100, "it is the process group of an ancestor of this process"},
      // A thread's id as a group: no group, but ours all the same.
      {-4243, "it is a thread of this process"},
      {-4101, "it is a thread of an ancestor of this process"},
      {5000, nullptr},
      {6000, nullptr},
      {-6000, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const Result<void> r = fake.kill(c.target, SIGTERM);
    if (c.reason == nullptr) {
      EXPECT_TRUE(r.ok()) << r.error();
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(),
              fmt::format("Process error: Refusing to send signal 15 to {} {}: {}",
                          c.target < 0 ? "process group" : "process", std::abs(c.target), c.reason));
    if (c.target > 0) {
      EXPECT_EQ(fake.identity(static_cast<uint32_t>(c.target), started, 2s), Identity::Different);
    }
  }
  EXPECT_EQ(fake.sent_signals(), (std::vector<FakeSystem::SentSignal>{{5000, SIGTERM}, {6000, SIGTERM}, {-6000, SIGTERM}}));
  EXPECT_TRUE(fake.is_self_or_ancestor(4243));
  EXPECT_FALSE(fake.is_self_or_ancestor(5000));

  // Once the parent is gone (this process now a child of init) and its pid
  // belongs to a process started later, that process is no ancestor.
  fake.remove_process(4100);
  fake.add_process(entry(4242, 1, 4200));
  ProcessEntry reused = entry(4100, 1, 4100);
  reused.start_time = started + 1h;
  fake.add_process(reused);
  EXPECT_TRUE(fake.kill(4100, SIGTERM).ok());
}

TEST(KillGuard, AllowedTargetsReachTheSystem) {
  FakeSystem fake;
  fake.set_self(4242, 4200);
  ProcessEntry leader;
  leader.pid = 2000;
  leader.pgid = 2000;
  fake.add_process(leader);
  EXPECT_TRUE(fake.kill(2000, 0).ok());
  EXPECT_TRUE(fake.kill(-2000, SIGTERM).ok());
  EXPECT_TRUE(fake.kill(2, SIGTERM).error().kind() == ErrorKind::Io);  // gone, but allowed
  auto gone = fake.kill(-kMaxPid, SIGKILL);
  ASSERT_FALSE(gone.ok());
  EXPECT_TRUE(is_no_such_process(gone.error()));
  EXPECT_EQ(fake.sent_signals(), (std::vector<FakeSystem::SentSignal>{
                                     {2000, 0}, {-2000, SIGTERM}, {2, SIGTERM}, {-kMaxPid, SIGKILL}}));

  fake.set_signal_handler([](FakeSystem&, int64_t, int) { return EPERM; });
  auto denied = fake.kill(2000, SIGTERM);
  ASSERT_FALSE(denied.ok());
  EXPECT_FALSE(is_no_such_process(denied.error()));
  EXPECT_EQ(signal_errno(denied.error()), EPERM);
  EXPECT_EQ(describe_errno(EPERM), "EPERM: Operation not permitted");
  EXPECT_EQ(describe_errno(ESRCH), "ESRCH: No such process");
}

TEST(KillGuard, GuardedIdsAreNeverARecordedProcess) {
  using namespace std::chrono_literals;
  FakeSystem fake;
  fake.set_self(4242, 4200);
  const auto started = fake.boot_time() + 100s;
  for (uint32_t pid : {1u, 4200u, 4242u, 5000u}) {
    ProcessEntry e;
    e.pid = pid;
    e.pgid = pid == 4242 ? 4200 : pid;
    e.start_time = started;
    fake.add_process(e);
  }
  auto table = fake.process_table();
  ASSERT_TRUE(table.ok());
  // The bare comparison would take this process for the recorded one.
  ASSERT_EQ(table->identity(4242, started, 2s), Identity::Same);
  const struct {
    uint32_t pid;
    Identity identity;
  } cases[] = {
      {1, Identity::Different},    {4200, Identity::Different}, {4242, Identity::Different},
      {5000, Identity::Same},      {5001, Identity::Gone},      {0, Identity::Different},
      {2147483648u, Identity::Different},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fake.identity(*table, c.pid, started, 2s), c.identity) << c.pid;
    EXPECT_EQ(fake.identity(c.pid, started, 2s), c.identity) << c.pid;
  }
  EXPECT_TRUE(fake.sent_signals().empty());
}

TEST(KillGuard, HostSystemRefusesTheSameTargets) {
  // Signal 0 only: even a broken guard would send nothing here.
  auto system = make_os_system();
  std::vector<int64_t> targets = refused_targets(::getpid(), ::getpgrp());
  // The parent (a test runner, a shell) with its group, unless this process
  // is the init of a namespace of its own.
  if (const pid_t parent = ::getppid(); parent > 1) {
    targets.push_back(parent);
    targets.push_back(-::getpgid(parent));
  }
  // A thread of this process, by its task id.
  std::atomic<pid_t> tid{0};
  std::jthread thread([&](std::stop_token stop) {
    tid = static_cast<pid_t>(::syscall(SYS_gettid));
    while (!stop.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  while (tid == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  targets.push_back(tid);
  targets.push_back(-tid);
  for (int64_t target : targets) {
    auto r = system->kill(target, 0);
    ASSERT_FALSE(r.ok()) << target;
    EXPECT_EQ(r.error().kind(), ErrorKind::Process) << target;
  }
  EXPECT_EQ(system->thread_group(static_cast<uint32_t>(tid.load())), static_cast<uint32_t>(::getpid()));
}

}  // namespace
}  // namespace zorvane::platform
