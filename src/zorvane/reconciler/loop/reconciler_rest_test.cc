// A pass in which nothing changed and nothing is due: the real discovery on
// a fake system, fake actions and probe. Such a pass asks the system
// nothing, writes nothing at INFO and acts on nothing; and each thing that
// can change (a check falling due, a process ending, a marker removed by
// another hand, a new manifest) makes the next pass act on it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "support/fake_reconciler_collaborators.h"
#include "support/instance_markers.h"
#include "support/process_entries.h"
#include "support/reconciler_harness.h"
#include "support/run_async.h"
#include "support/temp_dir.h"
#include "zorvane/log/log.h"
#include "zorvane/platform/fake_system.h"
#include "zorvane/reconciler/loop/reconciler.h"

namespace zorvane::reconciler {
using manifest::Manifest;
using manifest::Service;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using log::CaptureSink;
using log::Level;
using platform::FakeSystem;

const Timestamp kStarted{std::chrono::seconds(1'000'000'000) + std::chrono::hours(1)};  // after the fake's boot

class AtRest : public ::testing::Test {
 protected:
  void SetUp() override {
    system_.set_processes({testing::group_leader(10, kStarted), testing::group_leader(20, kStarted)});
    system_.set_sockets({testing::listening_socket(9010, {10}), testing::listening_socket(9020, {20})});
    ReconcilerOverrides overrides{actions_, probe_, nullptr, clock_.function(), clock_.steady_function()};
    auto built = testing::run_async(rt_, Reconciler::with_config(testing::reconciler_config(dir_), rt_.executor(),
                                                                 {}, overrides));
    ASSERT_TRUE(built.ok()) << built.error();
    reconciler_ = built.value();
    actions_->set_store(reconciler_->store());
    manifest_ = testing::manifest_of({checked_hourly("a", 9010), checked_hourly("b", 9020)});
    save("a", 10);
    save("b", 20);
    testing::run_async(rt_, reconciler_->set_manifest(manifest_));
    // Until a pass finds what the one before found: the saves above have
    // their directories read again once their notices come.
    ASSERT_TRUE(testing::wait_until([this] {
      const int calls = system_.system_calls();
      pass();
      return system_.system_calls() == calls;
    }));
  }
  void TearDown() override {
    (void)testing::run_async(rt_, reconciler_->stop());
    reconciler_.reset();
  }

  static Service checked_hourly(const std::string& name, uint16_t port) {
    Service service = testing::binary_service(name, port);
    service.health_check.interval = "1h";
    return service;
  }
  // The marker of a running `name` as its start saved it, its check due in half an hour.
  void save(const std::string& name, uint32_t pid) {
    InstanceMarker m = testing::binary_marker(name, pid, manifest_.services.at(name).config.binary()->port, kStarted);
    m.service_runtime_hash = manifest_.services.at(name).calculate_runtime_hash();
    m.health.status = HealthStatus::healthy();
    m.health.next_check = clock_.now() + 30min;
    ASSERT_TRUE(reconciler_->store()->save_blocking(m).ok());
  }
  std::vector<ReconcileResult> pass() {
    Result<std::vector<ReconcileResult>> results = testing::run_async(rt_, reconciler_->reconcile());
    EXPECT_TRUE(results.ok()) << results.error();
    return results ? std::move(results).value() : std::vector<ReconcileResult>{};
  }
  static bool all_nothing(const std::vector<ReconcileResult>& results) {
    return results.size() == 2 && std::all_of(results.begin(), results.end(), [](const ReconcileResult& r) {
             return r.action == ReconcileAction::Nothing && r.success && r.new_state == ServiceState::Running;
           });
  }

  testing::TempDir dir_;
  FakeSystem system_;
  platform::ScopedDefaultSystem scoped_{system_};
  runtime::Runtime rt_{2};
  testing::ManualClock clock_;
  std::shared_ptr<testing::FakeServiceActions> actions_ = std::make_shared<testing::FakeServiceActions>();
  std::shared_ptr<testing::FakeHealthProbe> probe_ = std::make_shared<testing::FakeHealthProbe>();
  std::shared_ptr<Reconciler> reconciler_;
  Manifest manifest_;
};

TEST_F(AtRest, APassWithNothingDueAsksTheSystemNothingAndWritesNothing) {
  const int calls = system_.system_calls();
  CaptureSink sink;
  for (int i = 0; i < 3; ++i) {
    clock_.advance(5s);
    EXPECT_TRUE(all_nothing(pass()));
  }
  EXPECT_EQ(system_.system_calls(), calls);
  EXPECT_EQ(probe_->checks(), 0);
  EXPECT_TRUE(actions_->calls().empty());
  for (const log::Event& e : sink.events()) EXPECT_LT(e.level, Level::Info) << e.message;
  EXPECT_TRUE(sink.contains(Level::Debug, "Manual reconciliation triggered"));
  EXPECT_TRUE(reconciler_->last_reconcile_started_at().has_value());
}

// How the checks of a pass found the services, and whether the pass after
// it may then report every service at rest without looking at any.
struct CheckOutcome {
  const char* what;
  HealthStatus status;
  std::uint32_t failures;
  bool next_at_rest;
};
void PrintTo(const CheckOutcome& outcome, std::ostream* os) { *os << outcome.what; }

class AfterTheChecks : public AtRest, public ::testing::WithParamInterface<CheckOutcome> {};

TEST_P(AfterTheChecks, TheNextPassIsAtRestOnlyWhenTheyFoundEveryServiceAsItWas) {
  HealthInfo answer;
  answer.status = GetParam().status;
  answer.consecutive_failures = GetParam().failures;
  clock_.advance(31min);
  answer.last_check = clock_.now();
  answer.next_check = clock_.now() + 1h;
  probe_->answer(answer);
  (void)pass();
  ASSERT_EQ(probe_->checks(), 2);

  CaptureSink sink;
  clock_.advance(5s);
  const std::vector<ReconcileResult> next = pass();
  EXPECT_EQ(sink.contains(Level::Debug, "Nothing changed and nothing is due: 2 services at rest"),
            GetParam().next_at_rest);
  EXPECT_EQ(probe_->checks(), 2);
  if (GetParam().next_at_rest) {
    EXPECT_TRUE(all_nothing(next));
    ASSERT_EQ(next.size(), 2u);
    EXPECT_EQ(next[0].service_name, "a");
    EXPECT_EQ(next[1].service_name, "b");
  }
  // Until the next check falls due, which the rest does not hide.
  clock_.advance(1h);
  (void)pass();
  EXPECT_EQ(probe_->checks(), 4);
}

INSTANTIATE_TEST_SUITE_P(Outcomes, AfterTheChecks,
                         ::testing::Values(CheckOutcome{"HealthyAsBefore", HealthStatus::healthy(), 0, true},
                                           CheckOutcome{"NowFailing", HealthStatus::unhealthy("connection refused"),
                                                        1, false}),
                         [](const auto& info) { return std::string(info.param.what); });

TEST_F(AtRest, ACheckIsDueOneIntervalAfterThePassThatRanItBegan) {
  clock_.advance(31min);  // both checks fall due
  const Timestamp began = clock_.now();
  // Each probe takes two seconds, and asks for the next check an hour after it ended.
  probe_->during_check([this] { clock_.advance(2s); });
  HealthInfo answer;
  answer.status = HealthStatus::healthy();
  answer.last_check = began + 4s;
  answer.next_check = *answer.last_check + 1h;
  probe_->answer(answer);
  (void)pass();
  ASSERT_EQ(probe_->checks(), 2);
  probe_->during_check({});
  // The pass an hour after the one that checked: its checks are due.
  clock_.advance(began + 1h - clock_.now());
  (void)pass();
  EXPECT_EQ(probe_->checks(), 4);
}

class WhatEndsTheRest;
struct Disturbance {
  const char* what;
  std::function<void(WhatEndsTheRest&)> apply;
  // What the next pass must have done about it.
  std::function<void(WhatEndsTheRest&, const std::vector<ReconcileResult>&)> check;
};

class WhatEndsTheRest : public AtRest, public ::testing::WithParamInterface<Disturbance> {
 public:
  using AtRest::clock_;
  using AtRest::manifest_;
  using AtRest::probe_;
  using AtRest::reconciler_;
  using AtRest::rt_;
  using AtRest::system_;
  fs::path marker_file(const std::string& name) const { return dir_ / "data" / "services" / name / "instance.json"; }
  bool noticed() { return !reconciler_->discovery()->settled(); }
  testing::FakeServiceActions& actions() { return *actions_; }
  int lists_before = 0;
};

TEST_P(WhatEndsTheRest, TheNextPassActsOnIt) {
  GetParam().apply(*this);
  GetParam().check(*this, pass());
}

INSTANTIATE_TEST_SUITE_P(
    Disturbances, WhatEndsTheRest,
    ::testing::Values(
        Disturbance{"a check falls due",
                    [](WhatEndsTheRest& t) {
                      HealthInfo healthy;
                      healthy.status = HealthStatus::healthy();
                      t.clock_.advance(31min);
                      healthy.next_check = t.clock_.now() + 1h;
                      t.probe_->answer(healthy);
                      t.lists_before = t.system_.socket_list_reads();
                    },
                    [](WhatEndsTheRest& t, const std::vector<ReconcileResult>&) {
                      EXPECT_EQ(t.probe_->checks(), 2);
                      // Their ports were looked at again before the checks.
                      EXPECT_EQ(t.system_.socket_list_reads(), t.lists_before + 1);
                    }},
        Disturbance{"its process ends",
                    [](WhatEndsTheRest& t) {
                      t.system_.remove_process(10);
                      EXPECT_TRUE(testing::wait_until([&t] { return t.noticed(); }));
                    },
                    [](WhatEndsTheRest& t, const std::vector<ReconcileResult>&) {
                      EXPECT_EQ(t.actions().count("start", "a"), 1u);
                    }},
        Disturbance{"its marker is removed by another hand",
                    [](WhatEndsTheRest& t) {
                      fs::remove(t.marker_file("a"));
                      EXPECT_TRUE(testing::wait_until([&t] { return t.noticed(); }));
                    },
                    [](WhatEndsTheRest& t, const std::vector<ReconcileResult>&) {
                      EXPECT_EQ(t.actions().count("start", "a"), 1u);
                    }},
        Disturbance{"a manifest that changes it",
                    [](WhatEndsTheRest& t) {
                      Manifest changed = t.manifest_;
                      changed.services.at("a").config.binary()->args = {"--verbose"};
                      testing::run_async(t.rt_, t.reconciler_->set_manifest(changed));
                    },
                    [](WhatEndsTheRest& t, const std::vector<ReconcileResult>& results) {
                      EXPECT_EQ(t.actions().count("restart", "a"), 1u);
                      EXPECT_EQ(results.size(), 2u);
                    }}),
    [](const auto& info) {
      std::string name = info.param.what;
      std::erase_if(name, [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); });
      return name;
    });

}  // namespace
}  // namespace zorvane::reconciler
