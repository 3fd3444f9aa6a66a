// A service started on request while a pass was on its way: the pass's
// discovery saw no instance, but by the time the pass reaches the service its
// marker is saved. Starting it again would run it twice on one port and leave
// the first process without a marker.
#include <gtest/gtest.h>

#include "support/instance_markers.h"
#include "support/reconciler_harness.h"
#include "zorvane/reconciler/loop/reconciler.h"

namespace zorvane::reconciler {
namespace {

using testing::binary_service;
using testing::manifest_of;
using testing::ReconcilerHarness;

TEST(Pass, AServiceWhoseMarkerWasSavedAfterDiscoveryIsNotStartedAgain) {
  ReconcilerHarness h;
  h.set_manifest(manifest_of({binary_service("web"), binary_service("api")}));
  // Discovery finds nothing; while it runs, a start on request of "web"
  // finishes and saves its marker.
  auto store = h.reconciler->store();
  h.source->set([store] {
    (void)store->save_blocking(testing::binary_marker("web", 4242, std::nullopt, utc_now()));
    return Result<DiscoveredInstances>(DiscoveredInstances{});
  });
  std::map<std::string, ReconcileAction> actions;
  for (const ReconcileResult& r : h.pass()) actions[r.service_name] = r.action;
  EXPECT_EQ(actions["web"], ReconcileAction::Nothing);
  EXPECT_EQ(h.actions->count("start", "web"), 0u);
  // A service without a marker is started as before.
  EXPECT_EQ(actions["api"], ReconcileAction::Start);
  EXPECT_EQ(h.actions->count("start", "api"), 1u);
  // The marker of the start on request is left as it was.
  ASSERT_TRUE(h.marker("web").has_value());
  EXPECT_EQ(h.marker("web")->process->pid, 4242u);
}

}  // namespace
}  // namespace zorvane::reconciler
