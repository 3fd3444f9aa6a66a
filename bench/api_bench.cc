// Control API throughput on GET /livez through the whole layer stack, against
// nginx answering the same probe text, measured with wrk on loopback in the
// same run. Goals on this machine: at least 20k requests/s with p99 under 5 ms,
// and api_ratio (ours / nginx requests/s) of at least 1.0 on keep-alive
// connections and 0.9 on short ones.
//
//   build/release/api_bench
//   ZORVANE_BENCH_WORKERS=2 ZORVANE_BENCH_SECONDS=5 ZORVANE_BENCH_ROUNDS=3 ...
//       server threads / nginx workers, seconds per wrk run, rounds
//
// Each case runs both servers in turn, every round, on keep-alive connections
// or with a new connection per request ("Connection: close"); the counters
// give the median requests/s with the lowest and highest round, the CPU each
// used per answer, the ratio per round and the load average.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/bench_peers.h"
#include "support/temp_dir.h"
#include "zorvane/api/handlers/probes.h"
#include "zorvane/api/server.h"
#include "zorvane/runtime/cancel_token.h"
#include "zorvane/runtime/runtime.h"
#include "zorvane/runtime/task_handle.h"

namespace {

namespace api = zorvane::api;
namespace runtime = zorvane::runtime;
using zorvane::Timestamp;
using zorvane::testing::env_int;

// An orchestrator that is up and reconciled a moment ago.
class SteadyProbes final : public api::ProbeSource {
 public:
  boost::asio::awaitable<bool> orchestrator_running() override { co_return true; }
  bool reconciler_running() override { return true; }
  boost::asio::awaitable<std::optional<Timestamp>> last_reconciliation_at() override {
    co_return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  }
};

boost::asio::awaitable<void> signal_of(runtime::CancelToken token) { (void)co_await token.async_wait(); }

boost::asio::awaitable<void> serve(api::ApiServer& server, runtime::CancelToken stop) {
  (void)co_await server.serve_with_shutdown(signal_of(stop));
}

struct Setup {
  zorvane::testing::TempDir scratch;
  int workers = env_int("ZORVANE_BENCH_WORKERS", 2);
  runtime::Runtime rt{static_cast<size_t>(workers)};
  std::unique_ptr<api::ApiServer> server;
  runtime::CancelToken stop;
  runtime::TaskHandle<void> serving;
  std::unique_ptr<zorvane::testing::NginxPeer> nginx;
  std::string error;

  Setup() {
    rt.start();
    api::ApiServerConfig config;
    config.bind_port = 0;
    api::Router router;
    api::add_probe_routes(router, std::make_shared<SteadyProbes>());
    server = std::make_unique<api::ApiServer>(config, std::move(router));
    if (auto bound = server->bind(rt.executor()); !bound) {
      error = bound.error().to_string();
      return;
    }
    serving = runtime::spawn(rt, serve(*server, stop));
    nginx = std::make_unique<zorvane::testing::NginxPeer>(scratch.path() / "nginx", workers, [](uint16_t port) {
      return "  access_log off;\n  keepalive_requests 1000000;\n  server {\n    listen 127.0.0.1:" +
             std::to_string(port) +
             ";\n    location = /livez { default_type \"text/plain; charset=utf-8\"; return 200 \"ok\\n\"; }\n  }\n";
    });
  }

  ~Setup() {
    nginx.reset();
    stop.cancel();
    if (serving.valid()) rt.block_on(serving.join(std::chrono::seconds(10)));
    serving = {};  // handles go before the runtime they run on
    server.reset();
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

void BM_LivezAgainstNginx(benchmark::State& state, int connections, bool close) {
  Setup& s = setup();
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  if (!zorvane::testing::have_program("wrk")) return state.SkipWithError("wrk is not installed (scripts/install-deps)");
  if (!s.nginx->running()) return state.SkipWithError("nginx is not installed (scripts/install-deps)");
  zorvane::testing::WrkLoad load;
  load.seconds = env_int("ZORVANE_BENCH_SECONDS", 5);
  load.rounds = env_int("ZORVANE_BENCH_ROUNDS", 3);
  load.connections = connections;
  if (close) load.extra_args = "-H 'Connection: close'";
  const zorvane::testing::NginxPeer& nginx = *s.nginx;
  const std::vector<zorvane::testing::Contender> contenders = {
      {"nginx", nginx.port(), [&nginx] { return nginx.cpu_seconds(); }},
      {"api", s.server->port(), zorvane::testing::own_cpu_seconds},
  };
  for (auto _ : state) {
    const auto results = zorvane::testing::compare_with_wrk(contenders, "/livez", load);
    zorvane::testing::put_counters(state.counters, results);
    state.counters["api_p99_ms"] = results[1].p99_ms;
    state.counters["nginx_p99_ms"] = results[0].p99_ms;
    if (results[1].errors) state.SkipWithError("wrk saw errors from the API server");
  }
  state.counters["workers"] = s.workers;
}

BENCHMARK_CAPTURE(BM_LivezAgainstNginx, c16, 16, false)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_LivezAgainstNginx, c64, 64, false)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_LivezAgainstNginx, c64_close, 64, true)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
