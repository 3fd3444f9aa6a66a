// The reconciler renders a manifest whenever one is applied and computes every
// service's runtime hash on each pass: both for a 200-service manifest.
#include <benchmark/benchmark.h>

#include "zorvane/manifest/render.h"

namespace {

using zorvane::manifest::Manifest;
using zorvane::manifest::Service;
using zorvane::manifest::ServiceConfig;

// Builds `count` services with their templates still unrendered. Every fourth is static and the
// rest are binary, so 200 gives 50 and 150.
Manifest make_manifest(int count) {
  Manifest m;
  m.version = "1.0.0";
  for (int i = 0; i < count; ++i) {
    const std::string name = "service-" + std::to_string(i);
    Service s;
    s.name = name;
    s.label = name;
    s.source = "https://releases.example/{{ServiceName}}/{{HostPlatform}}-{{HostArch}}.tar.gz";
    if (i % 4 == 3) {
      ServiceConfig::Static config;
      // 200 services take ports 20000 to 20199; the cast would wrap from i = 45536 on.
      config.port = static_cast<std::uint16_t>(20000 + i);
      config.runtime_config = {{"api", "http://{{HostLanIp}}:{{ServicePort}}/api"},
                               {"version", "{{ManifestVersion}}"},
                               {"plain", "no templates here"}};
      s.config.value = config;
    } else {
      ServiceConfig::Binary config;
      config.port = static_cast<std::uint16_t>(20000 + i);
      config.binary = "bin/" + name;
      // Mixes double and triple braces, a conditional and a plain value, so that a render meets
      // each form.
      config.env = {{"DATA_DIR", "{{ServiceDataDir}}"},
                    {"CACHE_DIR", "{{ServiceCacheDir}}"},
                    {"SECRET", "{{HostTransientSecret}}"},
                    {"HOME", "{{{HostHomeDir}}}"},
                    {"MODE", "{{#if ServicePort}}server{{else}}worker{{/if}}"},
                    {"LOG_LEVEL", "info"}};
      config.args = {"--port", "{{ServicePort}}", "--data", "{{ServiceDataDir}}", "--verbose"};
      s.config.value = config;
    }
    m.services.emplace(name, std::move(s));
  }
  return m;
}

// Fixed values, so every run renders the same input whatever machine it is on.
zorvane::manifest::HostVars host() {
  return {"darwin", "arm64", "192.168.1.20", "/Users/someone", "0f6c2a9e-3d4b-4c1e-9a8f-2b7d5e6f1a30"};
}
zorvane::manifest::OrchestratorVars orchestrator() { return {"0.1.0", "/Users/someone/data", "/Users/someone/cache"}; }

void BM_RenderManifest(benchmark::State& state) {
  const Manifest original = make_manifest(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    // A fresh copy for each iteration, so that no render starts from the output of the one before.
    // The copy is made inside the timed loop and is part of the result.
    Manifest m = original;
    auto result = m.render_with(host(), orchestrator());
    if (!result.ok()) state.SkipWithError(result.error().to_string().c_str());
    benchmark::DoNotOptimize(m);
  }
  // Counts services, not manifests: ten iterations at 200 report 2000 items.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_RenderManifest)->Arg(200)->Unit(benchmark::kMillisecond);

void BM_RuntimeHashes(benchmark::State& state) {
  Manifest m = make_manifest(static_cast<int>(state.range(0)));
  // Rendered once before the loop, so the hashes are taken over rendered services and the
  // rendering is not timed.
  if (!m.render_with(host(), orchestrator()).ok()) state.SkipWithError("render failed");
  for (auto _ : state) {
    for (const auto& [key, service] : m.services) {
      // One iteration takes both hashes of every service, 400 in all for 200 services;
      // DoNotOptimize keeps the unused results from being optimized away.
      benchmark::DoNotOptimize(service.calculate_runtime_hash());
      benchmark::DoNotOptimize(service.calculate_source_hash());
    }
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_RuntimeHashes)->Arg(200)->Unit(benchmark::kMicrosecond);

}  // namespace
