// A pass of the reconciler's loop (Scope::Changes) looks only at what may
// have changed: with nothing changed and no check due it asks the system
// nothing; the end of a process comes from its watch (or its reaper here),
// a due check has the port looked at again, and a marker changed by another
// hand is verified again. Where the system has no process watches, every
// pass reads every process, as before.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "support/instance_markers.h"
#include "support/process_entries.h"
#include "support/reconciler_harness.h"
#include "support/recording_cleanup_control.h"
#include "support/run_async.h"
#include "support/temp_dir.h"
#include "zorvane/log/log.h"
#include "zorvane/platform/fake_system.h"
#include "zorvane/reconciler/discovery/discovery.h"
#include "zorvane/utils/json_writer.h"

namespace zorvane::reconciler {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using log::CaptureSink;
using log::Level;
using platform::FakeSystem;
using testing::RecordingCleanupControl;
using ::testing::ElementsAre;
using Scope = InstanceDiscovery::Scope;

const Timestamp kBoot{std::chrono::seconds(1'000'000'000)};
const Timestamp kStarted = kBoot + 1h;  // after the fake's boot, before its clock

std::vector<std::string> names(const InstanceMap& map) {
  std::vector<std::string> out;
  for (const auto& [name, instance] : map) out.push_back(name);
  return out;
}

class ChangesPass : public ::testing::Test {
 protected:
  void SetUp() override {
    system_.set_processes({testing::group_leader(10, kStarted), testing::group_leader(20, kStarted)});
    system_.set_sockets({testing::listening_socket(9010, {10}), testing::listening_socket(9020, {20})});
    save("a", 10, 9010);
    save("b", 20, 9020);
    store_->watch(rt_.executor());
  }

  // The marker of `name`, its check due an hour from now.
  void save(const std::string& name, uint32_t pid, uint16_t port) {
    InstanceMarker m = testing::binary_marker(name, pid, port, kStarted);
    m.health.next_check = clock_.now() + 1h;
    ASSERT_TRUE(store_->save_blocking(m).ok());
  }
  InstanceMap pass() {
    Result<InstanceMap> found = testing::run_async(rt_, discovery_.discover_all(Scope::Changes));
    EXPECT_TRUE(found.ok()) << found.error();
    return found ? std::move(found).value() : InstanceMap{};
  }
  // The first pass reads everything; after it nothing changed.
  void settle() {
    EXPECT_THAT(names(pass()), ElementsAre("a", "b"));
    EXPECT_TRUE(discovery_.settled());
  }
  // Until what was just changed has been noticed.
  void until_unsettled() { EXPECT_TRUE(testing::wait_until([this] { return !discovery_.settled(); })); }
  fs::path marker_file(const std::string& name) const { return tmp_ / "data" / "services" / name / "instance.json"; }

  testing::TempDir tmp_;
  FakeSystem system_;
  runtime::Runtime rt_{2};
  testing::ManualClock clock_;
  std::shared_ptr<InstanceStore> store_ = InstanceStore::create(tmp_ / "data").value();
  // Stops are recorded only: a displaced process "ends" at once.
  std::shared_ptr<RecordingCleanupControl> control_ = std::make_shared<RecordingCleanupControl>();
  InstanceDiscovery discovery_{store_, control_, tmp_ / "cache", system_, clock_.function()};
};

TEST_F(ChangesPass, NothingChangedAndNothingDueAsksTheSystemNothing) {
  settle();
  EXPECT_EQ(system_.live_watches(), 2);
  const int calls = system_.system_calls();
  CaptureSink sink;
  for (int i = 0; i < 3; ++i) {
    const InstanceMap found = pass();
    EXPECT_THAT(names(found), ElementsAre("a", "b"));
    EXPECT_EQ(found.at("a").status.pid, 10u);
    EXPECT_EQ(found.at("b").status.port, 9020);
  }
  EXPECT_EQ(system_.system_calls(), calls);
  // Its lines are DEBUG: an idle agent writes nothing.
  for (const log::Event& e : sink.events()) EXPECT_LT(e.level, Level::Info) << e.message;
  EXPECT_TRUE(sink.contains(Level::Debug, "Instance discovery complete. Found 2 running instances"));
  // The full discovery still reads everything.
  ASSERT_TRUE(testing::run_async(rt_, discovery_.discover_all()).ok());
  EXPECT_GT(system_.system_calls(), calls);
}

TEST_F(ChangesPass, AnAdoptedProcessThatEndsIsFoundDeadThroughItsWatch) {
  settle();
  const int reads = system_.process_reads(20);
  system_.remove_process(10);
  until_unsettled();
  CaptureSink sink;
  EXPECT_THAT(names(pass()), ElementsAre("b"));
  EXPECT_EQ(system_.process_reads(20), reads);  // b is not looked at
  EXPECT_TRUE(sink.contains(Level::Warn, "Service 'a' is no longer running"));
  EXPECT_FALSE(fs::exists(marker_file("a")));
  EXPECT_EQ(system_.live_watches(), 1);
}

// A check due goes to the port: who holds it is looked at again, while the
// process, vouched for by its watch, is not read again.
struct DueCase {
  const char* what;
  std::vector<uint32_t> holders;  // of b's port when its check falls due
  bool live;
};

class DueCheck : public ChangesPass, public ::testing::WithParamInterface<DueCase> {};

TEST_P(DueCheck, HasThePortsHolderLookedAtAgain) {
  settle();
  system_.set_sockets({testing::listening_socket(9010, {10}), testing::listening_socket(9020, GetParam().holders)});
  const int lists = system_.socket_list_reads();
  const int reads = system_.process_reads(20);
  EXPECT_TRUE(discovery_.settled());  // not due yet: nothing is looked at
  clock_.advance(1h);
  EXPECT_FALSE(discovery_.settled());
  const InstanceMap found = pass();
  EXPECT_EQ(found.contains("b"), GetParam().live);
  EXPECT_TRUE(found.contains("a"));
  EXPECT_EQ(system_.socket_list_reads(), lists + 1);
  if (GetParam().live) {
    EXPECT_EQ(system_.process_reads(20), reads);
  }
  EXPECT_EQ(fs::exists(marker_file("b")), GetParam().live);
}

INSTANTIATE_TEST_SUITE_P(Holders, DueCheck,
                         ::testing::Values(DueCase{"held by its process", {20}, true},
                                           DueCase{"taken over by an outsider", {999}, false}),
                         [](const auto& info) { return std::string(info.param.live ? "Live" : "Displaced"); });

TEST_F(ChangesPass, WithoutProcessWatchesEveryPassReadsEveryProcess) {
  system_.fail_process_watches();
  EXPECT_THAT(names(pass()), ElementsAre("a", "b"));
  EXPECT_EQ(system_.live_watches(), 0);
  EXPECT_FALSE(discovery_.settled());
  for (int i = 0; i < 2; ++i) {
    const int reads = system_.process_reads();
    EXPECT_THAT(names(pass()), ElementsAre("a", "b"));
    EXPECT_EQ(system_.process_reads(), reads + 2);
  }
  system_.remove_process(20);
  EXPECT_THAT(names(pass()), ElementsAre("a"));
}

// A process started here has a reaper that will record its end: no watch is
// opened for it, and the end recorded has it read again.
TEST_F(ChangesPass, AProcessReapedHereNeedsNoWatch) {
  control_->reap_here("a", 10);
  settle();
  EXPECT_EQ(system_.live_watches(), 1);  // b's alone
  const int reads = system_.process_reads(20);
  system_.remove_process(10);
  EXPECT_TRUE(discovery_.settled());  // nothing told of it yet: the reaper has not recorded it
  control_->reap_here("a", 10, false);
  EXPECT_FALSE(discovery_.settled());
  EXPECT_THAT(names(pass()), ElementsAre("b"));
  EXPECT_EQ(system_.process_reads(20), reads);
}

TEST_F(ChangesPass, AMarkerChangedByAnotherHandIsVerifiedAgain) {
  settle();
  system_.add_process(testing::group_leader(30, kStarted));
  InstanceMarker moved = testing::binary_marker("a", 30, 9010, kStarted);
  moved.health.next_check = clock_.now() + 1h;
  moved.created_at = kStarted + 1s;
  system_.set_sockets({testing::listening_socket(9010, {30}), testing::listening_socket(9020, {20})});
  testing::write_file(marker_file("a").parent_path() / "by-hand.tmp", to_pretty_json(to_json(moved).value(), 2));
  fs::rename(marker_file("a").parent_path() / "by-hand.tmp", marker_file("a"));
  until_unsettled();
  const int reads = system_.process_reads(20);
  const InstanceMap found = pass();
  EXPECT_THAT(names(found), ElementsAre("a", "b"));
  EXPECT_EQ(found.at("a").status.pid, 30u);
  EXPECT_GT(system_.process_reads(30), 0);
  EXPECT_EQ(system_.process_reads(20), reads);
  EXPECT_TRUE(discovery_.settled());
}

}  // namespace
}  // namespace zorvane::reconciler
