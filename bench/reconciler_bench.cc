// The cost of reconciliation passes.
//
// BM_PassOverLiveServices/N: one pass over N manifest services whose N
// instances all run (sleep processes holding a loopback listener, adopted by
// the real discovery from their markers), with actions that do nothing: the
// discovery, the pairing, N decisions and their marker loads. CPU time of
// the whole process per pass; goal: growing linearly with N.
//
// BM_PassCheckingEveryService/N: a pass over N live services whose health
// checks (TCP, of their listeners) are all due: the discovery, N decisions,
// N checks answered from the pass's reading of the listeners and their
// records kept. CPU time of the whole process per pass, and per service.
//
// BM_FiftyCachedServicesToRunning: 50 binary services whose sources are
// already unpacked in the cache, started by the real controller from an
// empty state; wall time until every one is Running, and how many passes
// that took (goal: one).
//
// BM_StopAllOf200Services: 200 binary services (cached sources, each
// `exec sleep 600`, which ends at SIGTERM) started by the real controller,
// then the stop of everything (as the agent's own shutdown runs it): wall
// time from its call to its return, every process gone. Goal: at most 3 s
// (each service gets its SIGTERM at once and then waits its own grace).
//
// BM_IdleLoopWith50CheckedServices: the running loop (interval 5 s) over 50
// adopted services with TCP health checks every 10 s, for 60 s of wall time
// (ZORVANE_BENCH_IDLE_SECONDS):
// the CPU it took as a percentage of one core, and the process's resident
// set at the end (goals: below 0.5 % and below 15 MB). Registered first, so
// that the other benchmarks' populations are not yet part of the resident
// set.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/bench_peers.h"
#include "support/socket_holder.h"
#include "support/temp_dir.h"
#include "zorvane/reconciler/loop/reconciler.h"
#include "zorvane/runtime/runtime.h"

namespace {

namespace fs = std::filesystem;
using namespace zorvane;
using namespace zorvane::reconciler;
using zorvane::manifest::HealthCheckConfig;
using zorvane::manifest::HealthCheckMethod;
using zorvane::manifest::Manifest;
using zorvane::manifest::Service;
using zorvane::manifest::ServiceConfig;
using zorvane::testing::TempDir;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "reconciler bench: %s\n", what.c_str());
  std::exit(1);
}

ReconcilerConfig config_in(const fs::path& root) {
  ReconcilerConfig config;
  config.reconcile_interval = "5s";
  config.data_dir = root / "data";
  config.cache_dir = root / "cache";
  config.max_parallel_downloads = 3;
  config.forced_shutdown_timeout = "30s";
  return config;
}

Service binary(const std::string& name, std::optional<uint16_t> port, bool checked = false) {
  Service s;
  s.name = name;
  s.label = name;
  s.source = "http://127.0.0.1:9/" + name + ".tar.gz";  // never fetched
  s.health_check.delay = "1h";
  if (checked) s.health_check.method.value = HealthCheckMethod::Tcp{};
  ServiceConfig::Binary b;
  b.port = port;
  b.binary = "bin/server";
  if (port) b.args = {"--port", std::to_string(*port)};
  s.config.value = b;
  return s;
}

// `n` port-less binary services named `prefix` and a number, whose sources
// are already unpacked in the cache under `root`: each runs `exec sleep 600`
// (which ends at SIGTERM).
Manifest cached_sleepers(const fs::path& root, const std::string& prefix, int n) {
  Manifest manifest;
  manifest.version = "1";
  for (int i = 0; i < n; ++i) {
    const Service service = binary(prefix + std::to_string(i), std::nullopt);
    const fs::path server =
        root / "cache" / "services" / service.name / service.calculate_source_hash() / "extracted" / "bin" / "server";
    fs::create_directories(server.parent_path());
    std::ofstream(server) << "#!/bin/sh\nexec sleep 600\n";
    fs::permissions(server, fs::perms::owner_all);
    manifest.services.emplace(service.name, service);
  }
  return manifest;
}

// Actions never needed by a pass over services that all run.
class NoActions final : public ServiceActions {
 public:
  boost::asio::awaitable<Result<ServiceInstance>> start(Service, StartOptions) override {
    co_return ZorvaneError::state("no start expected");
  }
  boost::asio::awaitable<Result<void>> stop(Service, std::chrono::nanoseconds) override { co_return ok(); }
  boost::asio::awaitable<Result<ServiceInstance>> restart(Service, std::chrono::nanoseconds, StartOptions) override {
    co_return ZorvaneError::state("no restart expected");
  }
};

// N live services with their markers and the manifest naming them.
class Population {
 public:
  Population(int n, bool checked) {
    auto store = InstanceStore::create(scratch_.path() / "data");
    if (!store) fail("store creation failed");
    manifest_.version = "1";
    for (int i = 0; i < n; ++i) {
      uint16_t port = 0;
      const int socket = zorvane::testing::listening_socket(port);
      const pid_t pid = zorvane::testing::spawn_socket_holder(socket);
      const Timestamp started = utc_now();
      ::close(socket);
      pids_.push_back(pid);

      const Service service = binary("service-" + std::to_string(i), port, checked);
      manifest_.services.emplace(service.name, service);
      InstanceMarker marker;
      marker.service_name = service.name;
      marker.service_type = "binary";
      marker.service_runtime_hash = service.calculate_runtime_hash();
      ProcessInfo process;
      process.pid = static_cast<uint32_t>(pid);
      process.port = port;
      process.binary_path = scratch_.path() / "cache" / service.name / "bin" / "server";
      process.started_at = started;
      marker.process = process;
      marker.health.next_check = checked ? started : kLatestStorableTimestamp;
      marker.created_at = started;
      if (!(*store)->save_blocking(marker)) fail("marker save failed");
    }
  }
  ~Population() {
    for (pid_t pid : pids_) ::kill(-pid, SIGKILL);
    for (pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
  }
  const fs::path& root() const { return scratch_.path(); }
  const Manifest& manifest() const { return manifest_; }

 private:
  TempDir scratch_;
  Manifest manifest_;
  std::vector<pid_t> pids_;
};

Population& population(int n, bool checked = false) {
  static std::map<std::pair<int, bool>, std::unique_ptr<Population>> populations;
  auto& p = populations[{n, checked}];
  if (!p) p = std::make_unique<Population>(n, checked);
  return *p;
}

double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// VmRSS of this process in MB.
double resident_mb() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "VmRSS:") {
      double kb = 0;
      status >> kb;
      return kb / 1024.0;
    }
    std::getline(status, key);
  }
  return 0;
}

void BM_IdleLoopWith50CheckedServices(benchmark::State& state) {
  const double rss_at_entry = resident_mb();
  Population& population = ::population(50, true);
  runtime::Runtime rt(4);
  auto built = rt.block_on(Reconciler::with_config(config_in(population.root()), rt.executor()));
  if (!built) fail(built.error().to_string());
  std::shared_ptr<Reconciler> reconciler = built.value();
  rt.block_on(reconciler->set_manifest(population.manifest()));
  double cpu_percent = 0;
  for (auto _ : state) {
    if (!rt.block_on(reconciler->start())) fail("the loop did not start");
    const double cpu_before = cpu_seconds();
    const auto wall_before = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(zorvane::testing::env_int("ZORVANE_BENCH_IDLE_SECONDS", 60)));
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_before).count();
    cpu_percent = 100.0 * (cpu_seconds() - cpu_before) / wall;
  }
  state.counters["cpu_percent_of_a_core"] = cpu_percent;
  state.counters["rss_mb"] = resident_mb();
  state.counters["rss_mb_at_entry"] = rss_at_entry;
  // Ends the loop and stops the adopted services (the population reaps them).
  (void)rt.block_on(reconciler->stop());
}
BENCHMARK(BM_IdleLoopWith50CheckedServices)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

void BM_PassOverLiveServices(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Population& population = ::population(n);
  runtime::Runtime rt(2);
  ReconcilerOverrides overrides;
  overrides.actions = std::make_shared<NoActions>();
  auto built = rt.block_on(Reconciler::with_config(config_in(population.root()), rt.executor(), {}, overrides));
  if (!built) fail(built.error().to_string());
  std::shared_ptr<Reconciler> reconciler = built.value();
  rt.block_on(reconciler->set_manifest(population.manifest()));
  std::size_t untouched = 0;
  for (auto _ : state) {
    auto results = rt.block_on(reconciler->reconcile());
    if (!results) {
      state.SkipWithError("the pass failed");
      break;
    }
    untouched = 0;
    for (const ReconcileResult& r : results.value()) {
      if (r.action == ReconcileAction::Nothing && r.success && r.previous_state == ServiceState::Running) ++untouched;
    }
  }
  if (untouched != static_cast<std::size_t>(n)) state.SkipWithError("not every service was left running");
  state.counters["services"] = n;
}
BENCHMARK(BM_PassOverLiveServices)->Arg(50)->Arg(200)->Arg(500)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

// The real checker, each record due again at once: every pass checks every
// service (a TCP check of its live listener).
class DueAtOnce final : public HealthProbe {
 public:
  boost::asio::awaitable<Result<HealthInfo>> check(const ServiceInstance& instance,
                                                   const HealthCheckConfig& config) override {
    co_return due_now(co_await checker_.check(instance, config));
  }
  boost::asio::awaitable<Result<HealthInfo>> check_in_pass(const ServiceInstance& instance,
                                                           const HealthCheckConfig& config,
                                                           ListenerReading& listeners) override {
    co_return due_now(co_await checker_.check(instance, config, &listeners));
  }
  bool should_check(const HealthInfo&, const HealthCheckConfig&, Timestamp) override { return true; }

 private:
  static Result<HealthInfo> due_now(Result<HealthInfo> checked) {
    if (checked && checked->last_check) checked->next_check = checked->last_check;
    return checked;
  }
  HealthChecker checker_;
};

void BM_PassCheckingEveryService(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Population& population = ::population(n, true);
  runtime::Runtime rt(2);
  ReconcilerOverrides overrides;
  overrides.actions = std::make_shared<NoActions>();
  overrides.health = std::make_shared<DueAtOnce>();
  auto built = rt.block_on(Reconciler::with_config(config_in(population.root()), rt.executor(), {}, overrides));
  if (!built) fail(built.error().to_string());
  std::shared_ptr<Reconciler> reconciler = built.value();
  rt.block_on(reconciler->set_manifest(population.manifest()));
  // The first pass adopts every instance; the ones measured find them known.
  (void)rt.block_on(reconciler->reconcile());
  std::size_t checked = 0;
  for (auto _ : state) {
    auto results = rt.block_on(reconciler->reconcile());
    if (!results) {
      state.SkipWithError("the pass failed");
      break;
    }
    checked = 0;
    for (const ReconcileResult& r : results.value()) checked += r.action == ReconcileAction::HealthCheck && r.success;
  }
  if (checked != static_cast<std::size_t>(n)) state.SkipWithError("not every service was checked");
  state.counters["services"] = n;
  state.counters["us_per_service"] = benchmark::Counter(n, benchmark::Counter::kIsIterationInvariantRate |
                                                               benchmark::Counter::kInvert);
}
BENCHMARK(BM_PassCheckingEveryService)->Arg(50)->Arg(500)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

void BM_FiftyCachedServicesToRunning(benchmark::State& state) {
  constexpr int kServices = 50;
  TempDir scratch;
  runtime::Runtime rt(4);
  auto built = rt.block_on(Reconciler::with_config(config_in(scratch.path()), rt.executor()));
  if (!built) fail(built.error().to_string());
  std::shared_ptr<Reconciler> reconciler = built.value();
  rt.block_on(reconciler->set_manifest(cached_sleepers(scratch.path(), "cached-", kServices)));

  int passes = 0;
  for (auto _ : state) {
    std::size_t running = 0;
    while (running < kServices && passes < 20) {
      auto results = rt.block_on(reconciler->reconcile());
      ++passes;
      if (!results) fail(results.error().to_string());
      running = 0;
      for (const ReconcileResult& r : results.value()) {
        if (r.new_state == ServiceState::Running && r.success) ++running;
      }
    }
    if (running < kServices) state.SkipWithError("not every service came up");
  }
  state.counters["passes"] = passes;
  if (!rt.block_on(reconciler->stop_all_services())) fail("stop of all services failed");
}
BENCHMARK(BM_FiftyCachedServicesToRunning)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_StopAllOf200Services(benchmark::State& state) {
  constexpr int kServices = 200;
  for (auto _ : state) {
    TempDir scratch;
    runtime::Runtime rt(2);
    auto built = rt.block_on(Reconciler::with_config(config_in(scratch.path()), rt.executor()));
    if (!built) fail(built.error().to_string());
    std::shared_ptr<Reconciler> reconciler = built.value();
    rt.block_on(reconciler->set_manifest(cached_sleepers(scratch.path(), "ends-at-term-", kServices)));
    std::size_t running = 0;
    for (int passes = 0; running < kServices && passes < 20; ++passes) {
      auto results = rt.block_on(reconciler->reconcile());
      if (!results) fail(results.error().to_string());
      running = 0;
      for (const ReconcileResult& r : results.value()) running += r.new_state == ServiceState::Running ? 1 : 0;
    }
    if (running < kServices) fail("not every service came up");
    const auto before = std::chrono::steady_clock::now();
    if (!rt.block_on(reconciler->stop_all_services())) fail("stop of all services failed");
    const auto took = std::chrono::steady_clock::now() - before;
    state.SetIterationTime(std::chrono::duration<double>(took).count());
    auto listing = rt.block_on(reconciler->store()->list_markers(false));
    if (!listing || !(*listing)->empty()) fail("markers were left after the stop of everything");
  }
  state.counters["services"] = kServices;
}
BENCHMARK(BM_StopAllOf200Services)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
