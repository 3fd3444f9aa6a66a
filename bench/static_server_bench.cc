// Static file server throughput against nginx, measured with wrk on
// loopback in the same run, and the time from spawn until the port accepts.
//
//   build/release/static_server_bench                       all of it
//   ZORVANE_BENCH_WORKERS=2 ZORVANE_BENCH_SECONDS=5 ...     server threads / nginx workers, seconds per wrk run
//
// Each wrk case runs nginx and our two servers in turn, three rounds
// (ZORVANE_BENCH_ROUNDS), so that every round sees the same machine load for
// all of them. The counters give the median requests/s with the lowest and
// highest round, the CPU each server used per answer, and the ratio to nginx
// per round; "load1" is the load average at the end. The cases: 1 KB and
// 100 KB on keep-alive connections, 1 KB with a new connection per request
// ("Connection: close"), and both sizes compressed. BM_KeptLookup is what
// every answer pays to know that a kept file is still the one on disk.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/bench_peers.h"
#include "support/temp_dir.h"
#include "zorvane/reconciler/static_server/static_files.h"
#include "zorvane/reconciler/static_server/static_server.h"
#include "zorvane/runtime/runtime.h"

namespace {

namespace fs = std::filesystem;
using zorvane::testing::Contender;
using zorvane::testing::env_int;
using zorvane::testing::have_program;
using zorvane::testing::NginxPeer;
using zorvane::testing::port_answers;
using zorvane::testing::own_cpu_seconds;
using zorvane::testing::TempDir;
using zorvane::reconciler::StaticServerConfig;
using zorvane::reconciler::StaticServerHandle;

// Text that compresses like a real script bundle (about 3:1 with gzip).
std::string script_text(size_t size) {
  std::string out;
  uint32_t x = 12345;
  while (out.size() < size) {
    x = x * 1103515245 + 12345;
    out += "function f" + std::to_string(x % 9973) + "(a,b){return a*" + std::to_string((x >> 8) % 1000) +
           "+b.value" + std::to_string((x >> 16) % 97) + ";}\n";
  }
  out.resize(size);
  return out;
}

// The served tree, our two servers (directory and single-page mode) and nginx.
struct Setup {
  TempDir scratch;
  fs::path dir = scratch.path();
  fs::path tree;
  int workers = env_int("ZORVANE_BENCH_WORKERS", 2);
  std::unique_ptr<zorvane::runtime::Runtime> rt;
  StaticServerHandle dir_server, spa_server;
  std::unique_ptr<NginxPeer> nginx;
  std::string error;

  Setup() {
    tree = dir / "tree";
    fs::create_directories(tree);
    std::ofstream(tree / "file_1k.js") << script_text(1024);
    std::ofstream(tree / "file_100k.js") << script_text(100 * 1024);
    std::ofstream(tree / "index.html") << "<html><body>bench</body></html>";

    rt = std::make_unique<zorvane::runtime::Runtime>(static_cast<size_t>(workers));
    rt->start();
    for (bool spa : {false, true}) {
      StaticServerConfig c;
      c.bind_address = "127.0.0.1";
      c.serve_dir = tree;
      c.spa_mode = spa;
      auto h = zorvane::reconciler::spawn_static_server(rt->executor(), c);
      if (!h) {
        error = h.error().to_string();
        return;
      }
      (spa ? spa_server : dir_server) = std::move(h).value();
    }
    start_nginx();
  }

  void start_nginx() {
    const bool brotli = fs::exists("/usr/lib/nginx/modules/ngx_http_brotli_filter_module.so");
    const std::string preamble =
        brotli ? "load_module /usr/lib/nginx/modules/ngx_http_brotli_filter_module.so;\n" : "";
    const fs::path served = tree;
    nginx = std::make_unique<NginxPeer>(
        dir / "nginx", workers,
        [&](uint16_t port) {
          std::string conf =
              "  include /etc/nginx/mime.types;\n  access_log off;\n  sendfile on;\n  tcp_nopush on;\n"
              "  keepalive_requests 1000000;\n"
              "  gzip on;\n  gzip_types *;\n  gzip_min_length 32;\n";
          if (brotli) conf += "  brotli on;\n  brotli_types *;\n  brotli_min_length 32;\n";
          conf += "  server {\n    listen 127.0.0.1:" + std::to_string(port) + ";\n    root " + served.string() +
                  ";\n    add_header cache-control \"public, max-age=31536000, immutable\";\n  }\n";
          return conf;
        },
        preamble);
  }

  ~Setup() {
    nginx.reset();
    if (rt) {
      dir_server.shutdown.send();
      spa_server.shutdown.send();
      if (dir_server.task.valid()) rt->block_on(dir_server.task.join(std::chrono::seconds(10)));
      if (spa_server.task.valid()) rt->block_on(spa_server.task.join(std::chrono::seconds(10)));
      dir_server = {};  // handles go before the runtime they run on
      spa_server = {};
      rt.reset();
    }
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

struct WrkCase {
  std::string path;
  bool compressed = false;
  bool close = false;  // a new connection for every request
};

void BM_WrkAgainstNginx(benchmark::State& state, const WrkCase& c) {
  Setup& s = setup();
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  if (!have_program("wrk")) return state.SkipWithError("wrk is not installed (scripts/install-deps)");
  if (!s.nginx->running()) return state.SkipWithError("nginx is not installed (scripts/install-deps)");
  zorvane::testing::WrkLoad load;
  load.seconds = env_int("ZORVANE_BENCH_SECONDS", 5);
  load.rounds = env_int("ZORVANE_BENCH_ROUNDS", 3);
  if (c.compressed) load.extra_args += "-H 'Accept-Encoding: gzip, br' ";
  if (c.close) load.extra_args += "-H 'Connection: close'";
  const NginxPeer& nginx = *s.nginx;
  const std::vector<Contender> contenders = {
      {"nginx", nginx.port(), [&nginx] { return nginx.cpu_seconds(); }},
      {"dir", s.dir_server.port, own_cpu_seconds},
      {"spa", s.spa_server.port, own_cpu_seconds},
  };
  for (auto _ : state) {
    const auto results = zorvane::testing::compare_with_wrk(contenders, c.path, load);
    zorvane::testing::put_counters(state.counters, results);
  }
  state.counters["workers"] = s.workers;
}

BENCHMARK_CAPTURE(BM_WrkAgainstNginx, 1k_identity, WrkCase{"/file_1k.js"})->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_WrkAgainstNginx, 1k_close, WrkCase{"/file_1k.js", false, true})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_WrkAgainstNginx, 100k_identity, WrkCase{"/file_100k.js"})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_WrkAgainstNginx, 1k_gzip_br, WrkCase{"/file_1k.js", true})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_WrkAgainstNginx, 100k_gzip_br, WrkCase{"/file_100k.js", true})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

// One lookup of a kept file (its stat included), and of a kept miss.
void BM_KeptLookup(benchmark::State& state, const std::string& relative) {
  Setup& s = setup();
  zorvane::reconciler::StaticTree tree(s.tree);
  tree.lookup(relative);
  for (auto _ : state) benchmark::DoNotOptimize(tree.lookup(relative));
}
BENCHMARK_CAPTURE(BM_KeptLookup, file, std::string("file_1k.js"))->Unit(benchmark::kNanosecond);
BENCHMARK_CAPTURE(BM_KeptLookup, missing, std::string("file_1k.js.br"))->Unit(benchmark::kNanosecond);

// From spawn_static_server until the port accepts connections.
void BM_SpawnToPortOpen(benchmark::State& state) {
  Setup& s = setup();
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  for (auto _ : state) {
    StaticServerConfig c;
    c.bind_address = "127.0.0.1";
    c.serve_dir = s.tree;
    auto h = zorvane::reconciler::spawn_static_server(s.rt->executor(), c);
    if (!h) return state.SkipWithError(h.error().to_string().c_str());
    const bool open = port_answers(h->port);
    benchmark::DoNotOptimize(open);
    state.PauseTiming();
    h->shutdown.send();
    s.rt->block_on(h->task.join(std::chrono::seconds(5)));
    state.ResumeTiming();
  }
}
BENCHMARK(BM_SpawnToPortOpen)->Unit(benchmark::kMicrosecond);

}  // namespace
