// The reconciler's side of the decision: what it reads before deciding (the
// stopped-on-request mark, the marker's runtime hash) reaches the rule,
// whose table is decision_test.cc.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/reconciler_harness.h"
#include "support/run_async.h"
#include "zorvane/log/log.h"
#include "zorvane/reconciler/loop/reconciler.h"

namespace zorvane::reconciler {
using manifest::Service;

namespace {

using testing::binary_service;
using testing::ReconcilerHarness;

TEST(Decision, StoppedOnRequestIsReportedAsNothingWithTheDebugLine) {
  ReconcilerHarness h;
  log::CaptureSink sink;
  h.reconciler->mark_stopped("svc");
  const Service service = binary_service("svc");
  const std::optional<ServiceInstance> none;
  const ReconcileResult r = testing::run_async(h.rt, h.reconciler->reconcile_service("svc", service, none));
  EXPECT_EQ(r, (ReconcileResult{"svc", ReconcileAction::Nothing, true, std::nullopt, ServiceState::Stopped,
                                ServiceState::Stopped}));
  EXPECT_TRUE(sink.contains(log::Level::Debug, "Service 'svc' was intentionally stopped, not auto-restarting"));
  EXPECT_TRUE(h.actions->calls().empty());
}

// The marker's hash is what the change test compares: the same healthy
// instance is left alone beside a marker of its own hash and restarted
// beside one of another. An instance read from its marker (as discovery's
// are) carries the hash it was read with, and that one is compared; one
// that carries none has the saved marker read for it.
TEST(Decision, ReadsTheMarkersHash) {
  enum class Carried { None, Same, Other };
  const struct {
    const char* name;
    bool other_hash;
    Carried carried;
    ReconcileAction expected;
  } cases[] = {
      {"marker of the same hash", false, Carried::None, ReconcileAction::Nothing},
      {"marker of another hash", true, Carried::None, ReconcileAction::Restart},
      {"carried hash the same, saved marker another", true, Carried::Same, ReconcileAction::Nothing},
      {"carried hash another, saved marker the same", false, Carried::Other, ReconcileAction::Restart},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReconcilerHarness h;
    const Service service = binary_service("svc");
    InstanceMarker marker;
    marker.service_name = "svc";
    marker.service_type = "binary";
    marker.service_runtime_hash = c.other_hash ? std::string("0123456789abcdef") : service.calculate_runtime_hash();
    marker.process = ProcessInfo{};
    marker.process->pid = 4242;
    ASSERT_TRUE(h.reconciler->store()->save_blocking(marker).ok());
    ServiceInstance instance = testing::running_instance(service);
    instance.status.health.status = HealthStatus::healthy();
    if (c.carried == Carried::Same) instance.marker_runtime_hash = service.calculate_runtime_hash();
    if (c.carried == Carried::Other) instance.marker_runtime_hash = "fedcba9876543210";
    const std::optional<ServiceInstance> live = instance;
    EXPECT_EQ(testing::run_async(h.rt, h.reconciler->determine_action(service, live)), c.expected);
  }
}

}  // namespace
}  // namespace zorvane::reconciler
