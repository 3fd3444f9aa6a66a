// A reconciler over fakes for tests of its decisions and passes: a temporary
// data and cache directory, a real instance store, fake actions that write
// markers into it, a fake probe, a fake discovery and a clock the test moves.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "support/fake_reconciler_collaborators.h"
#include "support/temp_dir.h"
#include "zorvane/manifest/manifest.h"
#include "zorvane/platform/fake_system.h"
#include "zorvane/reconciler/loop/reconciler.h"
#include "zorvane/runtime/runtime.h"
#include "zorvane/utils/timestamp.h"

namespace zorvane::testing {

using manifest::Manifest;
using manifest::Service;

// A wall clock and a monotonic clock that stand still until moved (the fake
// system's clock, platform::FakeClock), the wall clock starting at the real
// time.
class ManualClock {
 public:
  ManualClock();
  Timestamp now() const;
  // Time passes: both clocks move.
  void advance(std::chrono::nanoseconds d);
  // The wall clock is set `d` away (back when negative): only it moves.
  void step(std::chrono::nanoseconds d);
  std::function<Timestamp()> function();
  std::function<std::chrono::steady_clock::time_point()> steady_function();

 private:
  std::shared_ptr<platform::FakeClock> clock_;
};

// The settings of a reconciler rooted in `dir`: interval "5s", 3 parallel
// actions, forced shutdown time-out "30s".
reconciler::ReconcilerConfig reconciler_config(const TempDir& dir);

// A binary service `name` with `port` (none: port-less) running bin/server.
Service binary_service(const std::string& name, std::optional<std::uint16_t> port = std::nullopt);

// binary_service(name, port) whose program, bin/server, is the shell script
// `script` already unpacked in the source cache under `cache_dir` (which is
// trusted by existence): its start downloads nothing.
Service cached_script_service(const std::filesystem::path& cache_dir, const std::string& name,
                              const std::string& script, std::optional<std::uint16_t> port = std::nullopt);

// A manifest of the given services, version "1".
Manifest manifest_of(const std::vector<Service>& services);

struct ReconcilerHarness {
  explicit ReconcilerHarness(reconciler::ReconcilerLimits limits = {}, std::size_t parallel = 3,
                             std::string interval = "5s");
  ~ReconcilerHarness();

  TempDir dir;
  runtime::Runtime rt{4};
  ManualClock clock;
  std::shared_ptr<FakeServiceActions> actions;
  std::shared_ptr<FakeHealthProbe> health = std::make_shared<FakeHealthProbe>();
  std::shared_ptr<FakeInstanceSource> source = std::make_shared<FakeInstanceSource>();
  std::shared_ptr<reconciler::Reconciler> reconciler;

  // One pass, from the test's thread; the pass must not fail.
  std::vector<reconciler::ReconcileResult> pass();
  void set_manifest(Manifest manifest);
  // The stored marker of `name`, if any.
  std::optional<reconciler::InstanceMarker> marker(const std::string& name);
  // From now on discovery answers the stored markers as live instances (of
  // the manifest's services where it names them), and reports the markers
  // that kill() took away as dead, once each.
  void discover_stored_as_live(const Manifest& manifest);
  // The instance of `name` died: its marker leaves the store, as discovery's
  // clean-up would remove it, and the next discovery reports it dead.
  void kill(const std::string& name);

 private:
  std::mutex dead_mu_;
  std::map<std::string, reconciler::InstanceMarker, std::less<>> dead_;
};

}  // namespace zorvane::testing
