/*
 * Runs a real reconciler on a runtime of its own while the test decides what time it is, what
 * discovery finds and when an instance dies. The constructor wires the fakes and the manual clock
 * into the reconciler, then points the fake actions at its store, so markers written by a pass can
 * be read back and listed by discovery. The test thread drives each pass through run_async and
 * blocks for its result. Simulated deaths wait in a mutex-guarded map until discovery collects
 * them.
 */
#include "support/reconciler_harness.h"

#include <stdexcept>

#include "support/run_async.h"

namespace zorvane::testing {

using manifest::Manifest;
using manifest::Service;
using manifest::ServiceConfig;

namespace asio = boost::asio;
using reconciler::ReconcileResult;

namespace {

Timestamp wall_of(const platform::FakeClock& clock) {
  return Timestamp(std::chrono::time_point_cast<std::chrono::nanoseconds>(clock.wall_now()));
}

}  // namespace

ManualClock::ManualClock() : clock_(std::make_shared<platform::FakeClock>(std::chrono::system_clock::now())) {}

Timestamp ManualClock::now() const { return wall_of(*clock_); }

void ManualClock::advance(std::chrono::nanoseconds d) { clock_->advance(d); }

void ManualClock::step(std::chrono::nanoseconds d) { clock_->step(d); }

std::function<Timestamp()> ManualClock::function() {
  // The closure shares ownership of the clock, so it sees later advance and step calls and stays
  // valid even after the ManualClock is gone.
  return [clock = clock_] { return wall_of(*clock); };
}

std::function<std::chrono::steady_clock::time_point()> ManualClock::steady_function() {
  return [clock = clock_] { return clock->steady_now(); };
}

reconciler::ReconcilerConfig reconciler_config(const TempDir& dir) {
  reconciler::ReconcilerConfig config;
  config.reconcile_interval = "5s";
  config.data_dir = dir / "data";
  config.cache_dir = dir / "cache";
  config.max_parallel_downloads = 3;
  config.forced_shutdown_timeout = "30s";
  return config;
}

Service binary_service(const std::string& name, std::optional<std::uint16_t> port) {
  Service s;
  s.name = name;
  s.label = name;
  s.source = "http://127.0.0.1:9/" + name + ".tar.gz";
  ServiceConfig::Binary b;
  b.port = port;
  b.binary = "bin/server";
  s.config.value = b;
  return s;
}

Service cached_script_service(const std::filesystem::path& cache_dir, const std::string& name,
                              const std::string& script, std::optional<std::uint16_t> port) {
  Service service = binary_service(name, port);
  // The trailing bin/server repeats the `binary` value set by binary_service; change both
  // together, or the service will not find its program.
  const std::filesystem::path program = cache_dir / "services" / name / service.calculate_source_hash() /
                                        "extracted" / "bin" / "server";
  std::filesystem::create_directories(program.parent_path());
  write_file(program, "#!/bin/sh\n" + script);
  // This replaces the whole mode with 0700, which gives the script the execute bit it needs to be
  // started.
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  return service;
}

Manifest manifest_of(const std::vector<Service>& services) {
  Manifest m;
  m.version = "1";
  // emplace keeps the first entry, so a later service with a duplicate name is dropped.
  for (const Service& s : services) m.services.emplace(s.name, s);
  return m;
}

ReconcilerHarness::ReconcilerHarness(reconciler::ReconcilerLimits limits, std::size_t parallel, std::string interval) {
  reconciler::ReconcilerConfig config = reconciler_config(dir);
  config.max_parallel_downloads = parallel;
  config.reconcile_interval = std::move(interval);
  actions = std::make_shared<FakeServiceActions>();
  // Both time functions read the same manual clock, so wall and monotonic time stay in step unless
  // the test calls step().
  reconciler::ReconcilerOverrides overrides{actions, health, source, clock.function(), clock.steady_function()};
  auto built = run_async(rt, reconciler::Reconciler::with_config(config, rt.executor(), limits, overrides));
  if (!built) throw std::runtime_error(built.error().to_string());
  reconciler = built.value();
  // The actions write markers into the reconciler's own store (one cache).
  actions->set_store(reconciler->store());
}

ReconcilerHarness::~ReconcilerHarness() {
  // A loop still running holds its own handle of the reconciler.
  if (reconciler) (void)run_async(rt, reconciler->stop());
  reconciler.reset();
  rt.stop();
  rt.join();
}

std::vector<ReconcileResult> ReconcilerHarness::pass() {
  auto results = run_async(rt, reconciler->reconcile());
  if (!results) throw std::runtime_error(results.error().to_string());
  return results.value();
}

void ReconcilerHarness::set_manifest(Manifest manifest) {
  run_async(rt, reconciler->set_manifest(std::move(manifest)));
}

std::optional<reconciler::InstanceMarker> ReconcilerHarness::marker(const std::string& name) {
  return reconciler->store()->load_blocking(name);
}

void ReconcilerHarness::discover_stored_as_live(const Manifest& manifest) {
  auto store = reconciler->store();
  // The manifest and store are captured by value, so a later set_manifest does not change these
  // answers. The harness itself is captured by pointer and must outlive any discovery.
  source->set([this, store, manifest]() -> Result<reconciler::DiscoveredInstances> {
    reconciler::DiscoveredInstances found;
    auto listing = store->list_markers_blocking(false);
    if (!listing) return listing.error();
    for (const auto& [name, marker] : *listing.value()) {
      auto it = manifest.services.find(name);
      reconciler::ServiceInstance instance;
      instance.service = it != manifest.services.end() ? it->second : binary_service(name);
      instance.status = reconciler::ServiceStatus::from_marker(marker);
      found.live.emplace(name, instance);
    }
    // The lock is taken only after the listing succeeded, so a failed discovery leaves the pending
    // deaths for the next one. Moving the map out and clearing it is what reports each death once.
    std::lock_guard lock(dead_mu_);
    found.dead = std::move(dead_);
    dead_.clear();
    return found;
  });
}

void ReconcilerHarness::kill(const std::string& name) {
  // The marker is copied before it is removed, because this copy is what discovery later reports
  // as dead.
  std::optional<reconciler::InstanceMarker> stored = marker(name);
  if (!stored) throw std::runtime_error("no marker to kill: " + name);
  (void)reconciler->store()->remove_blocking(name);
  std::lock_guard lock(dead_mu_);
  // If the same name is killed again before a discovery runs, the newer marker replaces the older
  // one.
  dead_.insert_or_assign(name, *stored);
}

}  // namespace zorvane::testing
