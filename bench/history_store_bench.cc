// The manifest history: one append and one listing with 10 stored manifests
// of 200 services each (the append replaces one of the 10 versions and then
// lists all of them for its retention check), and one application of a
// 200-service manifest end to end: pipeline (resolve, overrides, render),
// hand-over to a reconciler that only takes it, history record; and the same
// through the Orchestrator, whose hand-over goes to its real Reconciler
// (which takes the manifest under its write lock; its loop is not started).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "support/run_async.h"
#include "support/temp_dir.h"
#include "zorvane/orchestrator/history_store.h"
#include "zorvane/orchestrator/manifest_ops.h"
#include "zorvane/orchestrator/orchestrator.h"
#include "zorvane/orchestrator/transient_secret.h"
#include "zorvane/platform/fake_system.h"
#include "zorvane/runtime/runtime.h"

namespace {

using zorvane::manifest::Manifest;
using zorvane::orchestrator::ManifestOps;
using zorvane::orchestrator::HistoryStore;
using zorvane::testing::TempDir;

constexpr int kServices = 200;
constexpr int kStored = 10;

// Services as a real manifest carries them: templated sources, environment
// and arguments.
Manifest manifest(const std::string& version) {
  // The JSON is joined from raw string pieces around the values that vary. The double-brace
  // templates stay in it as plain text, so rendering them is left to the pipeline.
  std::string json = R"({"version":")" + version + R"(","services":{)";
  for (int i = 0; i < kServices; ++i) {
    if (i > 0) json += ',';
    const std::string name = "service-" + std::to_string(i);
    // Ports follow the index, from 20000 for service-0 to 20199 for service-199, so no two
    // services share one.
    json += '"' + name + R"(":{"label":"Service )" + std::to_string(i) +
            R"(","source":"https://cdn.example/{{HostPlatform}}-{{HostArch}}/)" + name +
            R"(.tar.gz","type":"binary","binary":"bin/)" + name + R"(","port":)" + std::to_string(20000 + i) +
            R"(,"env":{"LOG_LEVEL":"info","DATA":"{{ServiceDataDir}}","LAN":"{{HostLanIp}}"},)"
            R"("args":["--listen","0.0.0.0:{{ServicePort}}"]})";
  }
  json += "}}";
  // A manifest that does not parse ends the program, since no benchmark here could measure
  // anything useful without it.
  auto parsed = Manifest::from_string(json);
  if (!parsed.ok()) std::abort();
  return std::move(parsed).value();
}

// Fills the store with versions "0" to "9". The benchmarks rely on these names: appending "3", "5"
// or "7" later replaces a stored version instead of adding an eleventh.
std::shared_ptr<HistoryStore> filled_store(const std::filesystem::path& dir) {
  auto store = HistoryStore::with_config(dir).value();
  for (int v = 0; v < kStored; ++v) {
    if (!store->append_manifest_blocking(manifest(std::to_string(v))).ok()) std::abort();
  }
  return store;
}

void BM_AppendManifest(benchmark::State& state) {
  TempDir dir;
  auto store = filled_store(dir.path());
  // Both manifests are built before the loop, so generating and parsing the JSON is not timed.
  // Their versions are already stored, which keeps the store at ten however many iterations run.
  const Manifest m[2] = {manifest("3"), manifest("7")};
  int i = 0;
  for (auto _ : state) {
    // The index alternates 0, 1, 0, so the appends go "3", "7", "3" and successive ones never
    // carry the same version.
    if (!store->append_manifest_blocking(m[i++ % 2]).ok()) state.SkipWithError("append failed");
  }
}
BENCHMARK(BM_AppendManifest)->Unit(benchmark::kMillisecond);

void BM_ListManifests(benchmark::State& state) {
  TempDir dir;
  auto store = filled_store(dir.path());
  for (auto _ : state) {
    auto listed = store->list_manifests_blocking();
    // The size check makes sure that the timed listing really covered all ten manifests.
    if (!listed.ok() || listed.value().size() != kStored) state.SkipWithError("list failed");
    benchmark::DoNotOptimize(listed);
  }
}
BENCHMARK(BM_ListManifests)->Unit(benchmark::kMillisecond);

// Stands in for the reconciler so that BM_SetManifest times the pipeline and the history record,
// with next to nothing added by the hand-over.
class TakingReconciler : public zorvane::orchestrator::ReconcilerLink {
 public:
  boost::asio::awaitable<void> hand_over(Manifest processed) override {
    benchmark::DoNotOptimize(processed);
    co_return;
  }
  boost::asio::awaitable<bool> is_running() override { co_return false; }
};

void BM_SetManifest(benchmark::State& state) {
  TempDir dir;
  auto store = filled_store(dir.path());
  zorvane::manifest::ServiceOverrides overrides;
  // Every tenth service gets an override: 0, 10 and so on up to 190, which makes 20 of the 200.
  // Indexing creates the missing entries.
  for (int i = 0; i < kServices; i += 10) overrides.services["service-" + std::to_string(i)].env["EXTRA"] = "1";
  if (!store->set_service_overrides_blocking(overrides).ok()) std::abort();
  // A fake system with fixed values keeps the host's own network and home directory out of the
  // result. It is passed on by pointer, so it is declared before the ops object and outlives it.
  zorvane::platform::FakeSystem system;
  system.set_default_interface(zorvane::platform::InterfaceAddresses{"en0", {"192.168.1.20"}});
  system.set_home_dir(dir.path());
  zorvane::orchestrator::PipelineSources sources;
  // The platform is fixed too, so the source templates do not depend on the machine running the
  // bench.
  sources.platform = zorvane::manifest::Platform{"darwin", "arm64"};
  sources.secret =
      std::make_shared<zorvane::orchestrator::TransientSecret>(zorvane::orchestrator::TransientSecret::generate());
  sources.data_dir = dir.path() / "data";
  sources.cache_dir = dir.path() / "cache";
  sources.store = store;
  sources.system = &system;
  ManifestOps ops(sources, std::make_shared<TakingReconciler>());
  zorvane::runtime::Runtime rt(2);
  // Version "5" is among the ten stored, so repeated applications do not grow the history.
  const Manifest m = manifest("5");
  for (auto _ : state) {
    auto set = zorvane::testing::run_async(rt, ops.apply(m));
    if (!set.ok()) state.SkipWithError("set_manifest failed");
  }
}
BENCHMARK(BM_SetManifest)->Unit(benchmark::kMillisecond);

// Unlike BM_SetManifest, this one stores no service overrides, so the two figures differ by more
// than the hand-over.
void BM_OrchestratorSetManifest(benchmark::State& state) {
  TempDir dir;
  zorvane::orchestrator::OrchestratorConfig config;
  // The ten versions are written under this directory before the orchestrator is created with it.
  config.data_dir = dir.path() / "data";
  config.cache_dir = dir.path() / "cache";
  (void)filled_store(config.data_dir);
  zorvane::platform::FakeSystem system;
  system.set_default_interface(zorvane::platform::InterfaceAddresses{"en0", {"192.168.1.20"}});
  system.set_home_dir(dir.path());
  zorvane::orchestrator::OrchestratorOptions options;
  options.system = &system;
  zorvane::runtime::Runtime rt(2);
  // Creation happens once, outside the timed loop. The orchestrator is declared after the fake
  // system and the runtime it uses, so it is destroyed before them.
  auto orch = zorvane::testing::run_async(
                  rt, zorvane::orchestrator::Orchestrator::with_config(config, rt.executor(), options))
                  .value();
  const Manifest m = manifest("5");
  for (auto _ : state) {
    auto set = zorvane::testing::run_async(rt, orch->apply_manifest(m));
    if (!set.ok()) state.SkipWithError("set_manifest failed");
  }
}
BENCHMARK(BM_OrchestratorSetManifest)->Unit(benchmark::kMillisecond);

}  // namespace
