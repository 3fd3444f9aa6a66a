// The two store operations every reconciliation pass runs: saving one marker
// (written to a temporary file, synced, renamed, directory synced) and a
// listing of a store holding 200 markers read from disk without the cache.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "support/temp_dir.h"
#include "zorvane/reconciler/state/instance_store.h"

namespace {

namespace fs = std::filesystem;
using zorvane::reconciler::InstanceMarker;
using zorvane::reconciler::InstanceStore;
using zorvane::testing::TempDir;

constexpr int kServices = 200;

// A marker of the size the controller writes for a binary service.
InstanceMarker marker(const std::string& name) {
  InstanceMarker m;
  m.service_name = name;
  m.service_type = "binary";
  m.service_runtime_hash = std::string(64, 'a');
  zorvane::reconciler::ProcessInfo p;
  p.pid = 48213;
  p.port = 8080;
  p.binary_path = "/var/cache/zorvane/services/" + name + "/1a2b3c4d5e6f7a8b/extracted/bin/" + name;
  p.env = {{"LOG_LEVEL", "info"}, {"PORT", "8080"}, {"DATA_DIR", "/var/lib/" + name}};
  p.args = {"--listen", "0.0.0.0:8080"};
  p.started_at = zorvane::utc_now();
  p.stdout_path = "/var/lib/zorvane/services/" + name + "/stdout.log";
  p.stderr_path = "/var/lib/zorvane/services/" + name + "/stderr.log";
  m.process = p;
  m.health.next_check = p.started_at;
  m.created_at = p.started_at;
  return m;
}

void BM_SaveMarker(benchmark::State& state) {
  TempDir dir;
  auto store = InstanceStore::create(dir.path()).value();
  const InstanceMarker m = marker("api");
  for (auto _ : state) {
    if (!store->save_blocking(m).ok()) state.SkipWithError("save failed");
  }
}
BENCHMARK(BM_SaveMarker)->Unit(benchmark::kMicrosecond);

void BM_ScanWithoutCache(benchmark::State& state) {
  TempDir dir;
  auto store = InstanceStore::create(dir.path()).value();
  for (int i = 0; i < kServices; ++i) {
    if (!store->save_blocking(marker("service-" + std::to_string(i))).ok()) std::abort();
  }
  for (auto _ : state) {
    auto listing = store->list_markers_blocking(false);
    if (!listing.ok() || listing.value()->size() != kServices) state.SkipWithError("scan failed");
    benchmark::DoNotOptimize(listing);
  }
  state.SetItemsProcessed(state.iterations() * kServices);
}
BENCHMARK(BM_ScanWithoutCache)->Unit(benchmark::kMillisecond);

}  // namespace
