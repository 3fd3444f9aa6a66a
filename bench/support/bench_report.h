// The counters a benchmark against a peer reports (benches only: it needs
// Google Benchmark): requests/s and p99 of both servers and their ratio.
#pragma once

#include <benchmark/benchmark.h>

#include "support/bench_peers.h"

namespace zorvane::testing {

inline void report_comparison(benchmark::State& state, const PeerComparison& runs) {
  state.counters["api_rps"] = runs.ours.requests_per_second;
  state.counters["api_p99_ms"] = runs.ours.p99_ms;
  state.counters["nginx_rps"] = runs.peer.requests_per_second;
  state.counters["nginx_p99_ms"] = runs.peer.p99_ms;
  state.counters["ratio"] = runs.ratio();
}

}  // namespace zorvane::testing
