// Manifest loading on every refresh: parse a manifest of N services from JSON
// and from YAML (including validation), and resolve it for the host. The
// cost must grow linearly with the document (checked by the O(N) fit).
#include <benchmark/benchmark.h>

#include <string>

#include "zorvane/manifest/manifest.h"

namespace {

// Every service gets the same fields, with only its number and ports changing, so the text grows
// almost in proportion to the count, which the linear fit relies on. Ports are 10000 plus the
// index, so the largest run of 800 services ends at 10799. A count of zero gives an empty services
// object.
std::string json_manifest(int services) {
  std::string out = R"({"version":"1.0.0","services":{)";
  for (int i = 0; i < services; ++i) {
    // JSON allows no trailing comma, so the separator goes in front of each entry but the first.
    if (i) out += ',';
    const std::string n = std::to_string(i);
    out += "\"service-" + n + R"(":{"label":"","description":"Service number )" + n +
           R"(","source":"https://downloads.example.invalid/svc-)" + n +
           R"(.tar.gz","resources":{"memory":"256MB","cpu":0.5},)"
           R"("health_check":{"method":"http","endpoint":"/health","expected_status":[200,204],"interval":"5s"},)"
           R"("restart":{"mode":"always","delay":"2s","max_delay":"1m"},"shutdown_timeout":"10s",)"
           R"("variants":{"darwin-arm64":{"source":"https://downloads.example.invalid/svc-)" + n +
           R"(-arm64.tar.gz","type":"binary","binary":"./svc-arm64"},"linux":{"binary":"./svc"}},)"
           R"("type":"binary","port":)" + std::to_string(10000 + i) +
           R"(,"binary":"./svc","env":{"PORT":")" + std::to_string(10000 + i) +
           R"(","MODE":"production","LOG":"info"},"args":["--port",")" + std::to_string(10000 + i) + R"(","--verbose"]})";
  }
  out += "}}";
  return out;
}

// Carries the same services and values as json_manifest, so that the two parse timings compare
// like with like; a field changed in one belongs in the other too. The ports in env and args are
// quoted to stay strings, as they are in the JSON.
std::string yaml_manifest(int services) {
  std::string out = "version: 1.0.0\nservices:\n";
  for (int i = 0; i < services; ++i) {
    const std::string n = std::to_string(i), port = std::to_string(10000 + i);
    out += "  service-" + n + ":\n"
           "    label: ''\n"
           "    description: Service number " + n + "\n"
           "    source: https://downloads.example.invalid/svc-" + n + ".tar.gz\n"
           "    resources: {memory: 256MB, cpu: 0.5}\n"
           "    health_check:\n      method: http\n      endpoint: /health\n      expected_status: [200, 204]\n"
           "      interval: 5s\n"
           "    restart: {mode: always, delay: 2s, max_delay: 1m}\n"
           "    shutdown_timeout: 10s\n"
           "    variants:\n"
           "      darwin-arm64:\n        source: https://downloads.example.invalid/svc-" + n + "-arm64.tar.gz\n"
           "        type: binary\n        binary: ./svc-arm64\n"
           "      linux: {binary: ./svc}\n"
           "    type: binary\n    port: " + port + "\n    binary: ./svc\n"
           "    env: {PORT: '" + port + "', MODE: production, LOG: info}\n"
           "    args: [--port, '" + port + "', --verbose]\n";
  }
  return out;
}

void parse(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto m = zorvane::manifest::Manifest::from_string(text);
    if (!m.ok()) {
      state.SkipWithError(m.error().to_string().c_str());
      break;
    }
    benchmark::DoNotOptimize(m);
  }
  // N is the number of services, not of bytes; the fit relates the time of each registered size to
  // it.
  state.SetComplexityN(state.range(0));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

void BM_ParseJson(benchmark::State& state) { parse(state, json_manifest(static_cast<int>(state.range(0)))); }
void BM_ParseYaml(benchmark::State& state) { parse(state, yaml_manifest(static_cast<int>(state.range(0)))); }

void BM_Resolve(benchmark::State& state) {
  const auto loaded = zorvane::manifest::Manifest::from_string(json_manifest(static_cast<int>(state.range(0))));
  // Spells the darwin-arm64 key that each generated service lists among its variants.
  const zorvane::manifest::Platform darwin{"darwin", "arm64"};
  for (auto _ : state) {
    // Each iteration resolves a fresh copy, so no round sees what an earlier one did to its
    // manifest. The copy is inside the timed loop and counts towards the result.
    zorvane::manifest::Manifest copy = loaded.value();
    auto r = copy.resolve(darwin);
    benchmark::DoNotOptimize(r);
  }
  state.SetComplexityN(state.range(0));
}

}  // namespace

// Range yields its two ends and the powers of 4 between them: 50, 64, 256 and 800. The 200 is not
// among those, hence the separate Arg.
BENCHMARK(BM_ParseJson)->Arg(200)->RangeMultiplier(4)->Range(50, 800)->Complexity(benchmark::oN)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseYaml)->Arg(200)->RangeMultiplier(4)->Range(50, 800)->Complexity(benchmark::oN)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Resolve)->Arg(200)->RangeMultiplier(4)->Range(50, 800)->Complexity(benchmark::oN)->Unit(benchmark::kMillisecond);
