// Time from ServiceController::start to the first accepted connection for a
// static service whose source is already unpacked in the cache: the port
// check, the cache hit, the server's bind and the marker's save.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/bench_peers.h"
#include "support/temp_dir.h"
#include "zorvane/reconciler/controller/controller.h"
#include "zorvane/runtime/runtime.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zorvane::manifest::Service;
using zorvane::reconciler::InstanceStore;
using zorvane::reconciler::ServiceController;
using zorvane::testing::TempDir;

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

void BM_StartToPortOpenCachedStatic(benchmark::State& state) {
  TempDir dir;
  zorvane::runtime::Runtime rt(4);
  rt.start();
  auto store = InstanceStore::create(dir.path() / "data").value();
  auto controller = ServiceController::create(store, dir.path() / "data", dir.path() / "cache", rt.executor());

  Service web;
  web.name = "web";
  web.label = "Web";
  // The source still matters although nothing is fetched: it goes into the hash that names the
  // cached tree, so it must be set before the path is built.
  web.source = "http://127.0.0.1:9/web.zip";  // never fetched: the tree is cached
  zorvane::manifest::ServiceConfig::Static config;
  // One port serves all the iterations, so each start needs the previous server to be gone.
  config.port = zorvane::testing::free_port_any();
  config.spa_mode = true;
  web.config.value = config;
  const fs::path tree = dir.path() / "cache" / "services" / "web" / web.calculate_source_hash() / "extracted";
  write(tree / "index.html", "<!doctype html><title>web</title>\n");
  write(tree / "app.js", "console.log('web');\n");

  for (auto _ : state) {
    const auto begun = std::chrono::steady_clock::now();
    auto started = rt.block_on(controller->start(web));
    if (!started.ok()) {
      state.SkipWithError(started.error().to_string().c_str());
      break;
    }
    // Polls without a pause, so the figure is not rounded up to a sleep interval. Failed attempts
    // count as part of the start time.
    while (!zorvane::testing::port_answers(config.port)) {
    }
    // The time is taken before the stop below, which therefore stays out of the figure.
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count());
    // Without this stop the next round would find the old server answering, and would time that
    // instead of a fresh start.
    if (auto stopped = rt.block_on(controller->stop(web, 30s)); !stopped.ok()) {
      state.SkipWithError(stopped.error().to_string().c_str());
      break;
    }
  }
}
// Manual time makes the library report what SetIterationTime was given.
BENCHMARK(BM_StartToPortOpenCachedStatic)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(200);

}  // namespace
