// The control API's list route under load: GET /api/services with 50 running
// static services while the reconciliation loop runs (a pass every second),
// and GET /api/orchestrator/status, both through the whole layer stack and
// the real orchestrator, measured with wrk on loopback. The peer is nginx
// answering the same bytes from a file, in the same run. Goals on
// /api/services: p99 under 5 ms with 16 clients at 50 services, at most
// 100 us of the process's CPU per answer at 50 services, and one request at
// a time at most 2 ms at 500 services (the rows at 50, 200 and 500 show
// how the cost grows with the list).
//
//   build/release/api_services_bench
//   ZORVANE_BENCH_WORKERS=4 ZORVANE_BENCH_SECONDS=5 ...   server threads / nginx workers, seconds per wrk run
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "support/bench_peers.h"
#include "support/bench_report.h"
#include "support/temp_dir.h"
#include "zorvane/api/routes.h"
#include "zorvane/api/server.h"
#include "zorvane/manifest/manifest.h"
#include "zorvane/orchestrator/orchestrator.h"
#include "zorvane/reconciler/static_server/static_server.h"
#include "zorvane/runtime/cancel_token.h"
#include "zorvane/runtime/runtime.h"
#include "zorvane/runtime/task_handle.h"

namespace {

namespace api = zorvane::api;
namespace runtime = zorvane::runtime;
using zorvane::testing::env_int;


boost::asio::awaitable<void> signal_of(runtime::CancelToken token) { (void)co_await token.async_wait(); }

boost::asio::awaitable<void> serve(api::ApiServer& server, runtime::CancelToken stop) {
  (void)co_await server.serve_with_shutdown(signal_of(stop));
}

boost::asio::awaitable<std::size_t> running_services(std::shared_ptr<zorvane::orchestrator::Orchestrator> o) {
  std::vector<zorvane::reconciler::ServiceInstance> all = co_await o->list_services();
  std::size_t n = 0;
  for (const auto& s : all) n += s.status.state == zorvane::reconciler::ServiceState::Running ? 1 : 0;
  co_return n;
}

struct Setup {
  int services;
  zorvane::testing::TempDir scratch;
  int workers = env_int("ZORVANE_BENCH_WORKERS", 4);
  runtime::Runtime rt{static_cast<size_t>(workers)};
  std::optional<zorvane::reconciler::StaticServerHandle> archives;
  std::shared_ptr<zorvane::orchestrator::Orchestrator> orchestrator;
  std::unique_ptr<api::ApiServer> server;
  runtime::CancelToken stop;
  runtime::TaskHandle<void> serving;
  std::unique_ptr<zorvane::testing::NginxPeer> nginx;
  std::string error;

  explicit Setup(int count) : services(count) {
    rt.start();
    // The archive of every service, served on loopback.
    std::filesystem::create_directories(scratch / "archives");
    std::filesystem::copy_file(std::filesystem::path(ZORVANE_SOURCE_DIR) / "tests/fixtures/controller/web.zip",
                               scratch / "archives/web.zip");
    zorvane::reconciler::StaticServerConfig files;
    files.service_name = "archives";
    files.bind_address = "127.0.0.1";
    files.serve_dir = scratch / "archives";
    auto spawned = zorvane::reconciler::spawn_static_server(rt.executor(), files);
    if (!spawned) {
      error = spawned.error().to_string();
      return;
    }
    archives = std::move(spawned).value();

    zorvane::orchestrator::OrchestratorConfig config = zorvane::orchestrator::OrchestratorConfig::defaults();
    config.data_dir = (scratch / "data").string();
    config.cache_dir = (scratch / "cache").string();
    config.reconcile_interval = "1s";
    config.max_parallel_downloads = 10;
    auto built = rt.block_on(zorvane::orchestrator::Orchestrator::with_config(config, rt.executor()));
    if (!built) {
      error = built.error().to_string();
      return;
    }
    orchestrator = built.value();

    zorvane::manifest::Manifest manifest;
    manifest.version = "bench";
    // A free port is free only until taken: two services could draw the same
    // one, and the second would never start.
    std::set<uint16_t> ports;
    for (int i = 0; i < services; ++i) {
      zorvane::manifest::Service s;
      s.name = "site-" + std::to_string(i);
      s.label = s.name;
      s.source = "http://127.0.0.1:" + std::to_string(archives->port) + "/web.zip";
      s.health_check.method.value = zorvane::manifest::HealthCheckMethod::Tcp{};
      zorvane::manifest::ServiceConfig::Static st;
      do {
        st.port = zorvane::testing::free_port_any();
      } while (!ports.insert(st.port).second);
      s.config.value = st;
      manifest.services.emplace(s.name, s);
    }
    if (auto set = rt.block_on(orchestrator->apply_manifest(manifest)); !set) {
      error = set.error().to_string();
      return;
    }
    if (auto started = rt.block_on(orchestrator->start()); !started) {
      error = started.error().to_string();
      return;
    }
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(300);
    while (rt.block_on(running_services(orchestrator)) < static_cast<std::size_t>(services)) {
      if (std::chrono::steady_clock::now() > give_up) {
        error = "the " + std::to_string(services) + " services did not all come up: " + first_failure();
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }

    api::ApiServerConfig api_config;
    api_config.bind_port = 0;
    server = std::make_unique<api::ApiServer>(api_config, api::create_router(orchestrator));
    if (auto bound = server->bind(rt.executor()); !bound) {
      error = bound.error().to_string();
      return;
    }
    serving = runtime::spawn(rt, serve(*server, stop));

    // The peer answers the bytes the API gave for each path.
    const std::string list = zorvane::testing::run_command(
        "curl -s http://127.0.0.1:" + std::to_string(server->port()) + "/api/services");
    const std::string status = zorvane::testing::run_command(
        "curl -s http://127.0.0.1:" + std::to_string(server->port()) + "/api/orchestrator/status");
    std::filesystem::create_directories(scratch / "peer/api/orchestrator");
    std::ofstream(scratch / "peer/api/services") << list;
    std::ofstream(scratch / "peer/api/orchestrator/status") << status;
    const std::string root = (scratch / "peer").string();
    nginx = std::make_unique<zorvane::testing::NginxPeer>(scratch.path() / "nginx", workers, [root](uint16_t port) {
      return "  access_log off;\n  keepalive_requests 1000000;\n  server {\n    listen 127.0.0.1:" +
             std::to_string(port) + ";\n    root " + root +
             ";\n    location / { default_type application/json; }\n  }\n";
    });
  }

  // The state and error of the first service that is not running.
  std::string first_failure() {
    auto all = rt.block_on(orchestrator->list_services());
    for (const auto& i : all) {
      if (i.status.state != zorvane::reconciler::ServiceState::Running) {
        return i.service.name + " " + std::string(zorvane::reconciler::to_string(i.status.state)) + " " +
               i.status.error_message.value_or("");
      }
    }
    return "none";
  }

  ~Setup() {
    nginx.reset();
    stop.cancel();
    if (serving.valid()) rt.block_on(serving.join(std::chrono::seconds(10)));
    serving = {};
    server.reset();
    if (orchestrator) (void)rt.block_on(orchestrator->stop());
    orchestrator.reset();
    archives.reset();
  }
};

// One orchestrator at a time: the one of the last size asked for.
Setup& setup(int services = 50) {
  static std::unique_ptr<Setup> s;
  if (!s || s->services != services) {
    s.reset();
    s = std::make_unique<Setup>(services);
  }
  return *s;
}

void BM_RouteAgainstNginx(benchmark::State& state, const char* path, int connections) {
  Setup& s = setup();
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  if (!zorvane::testing::have_program("wrk")) return state.SkipWithError("wrk is not installed (scripts/install-deps)");
  const int seconds = env_int("ZORVANE_BENCH_SECONDS", 5);
  zorvane::testing::PeerComparison runs;
  for (auto _ : state) {
    runs = zorvane::testing::compare_with_peer(s.server->port(), s.nginx->running() ? s.nginx->port() : 0, path,
                                               seconds, connections);
  }
  zorvane::testing::report_comparison(state, runs);
  // The process's CPU (every thread, the loop's passes included) over one
  // more run of ours alone, per answer.
  const double cpu_before = zorvane::testing::own_cpu_seconds();
  const zorvane::testing::WrkRun alone = zorvane::testing::run_wrk(s.server->port(), path, seconds, 2, connections);
  const double cpu = zorvane::testing::own_cpu_seconds() - cpu_before;
  state.counters["cpu_us_per_answer"] = alone.requests > 0 ? cpu * 1e6 / alone.requests : 0;
  state.counters["workers"] = s.workers;
  // Socket errors also come from other load on the machine (connect errors
  // against both servers); they are counted, not fatal.
  state.counters["api_errors"] = runs.ours.errors ? 1 : 0;
  state.counters["nginx_errors"] = runs.peer.errors ? 1 : 0;
}

// One request at a time (one wrk connection) at `services` services: the
// latency a single client sees, and the CPU per answer.
void BM_ServicesOneAtATime(benchmark::State& state) {
  const int services = static_cast<int>(state.range(0));
  Setup& s = setup(services);
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  if (!zorvane::testing::have_program("wrk")) return state.SkipWithError("wrk is not installed (scripts/install-deps)");
  const int seconds = env_int("ZORVANE_BENCH_SECONDS", 5);
  zorvane::testing::WrkRun run;
  double cpu = 0;
  for (auto _ : state) {
    const double before = zorvane::testing::own_cpu_seconds();
    run = zorvane::testing::run_wrk(s.server->port(), "/api/services", seconds, 1, 1);
    cpu = zorvane::testing::own_cpu_seconds() - before;
  }
  state.counters["services"] = services;
  state.counters["mean_ms"] = run.requests_per_second > 0 ? 1000.0 / run.requests_per_second : 0;
  state.counters["p99_ms"] = run.p99_ms;
  state.counters["cpu_us_per_answer"] = run.requests > 0 ? cpu * 1e6 / run.requests : 0;
  state.counters["errors"] = run.errors ? 1 : 0;
}

BENCHMARK_CAPTURE(BM_RouteAgainstNginx, services_c16, "/api/services", 16)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_RouteAgainstNginx, services_c64, "/api/services", 64)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_RouteAgainstNginx, status_c16, "/api/orchestrator/status", 16)
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

// Last: each size builds its own orchestrator.
BENCHMARK(BM_ServicesOneAtATime)->Arg(50)->Arg(200)->Arg(500)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
