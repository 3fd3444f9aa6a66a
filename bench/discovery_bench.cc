// The cost of one discovery pass over 1, 50 and 200 markers whose services
// all run: sleep processes, each in a process group of its own and each
// holding a listening loopback socket the bench made and handed over to it.
// Every pass re-reads the marker files, verifies each marker twice and adopts
// it. Each count is measured as it is and again with 2000 further idle
// processes (sleep, holding nothing) started by the bench: the pass's cost
// must follow the markers, not the machine. The time reported is the CPU time
// of the whole process per pass (the runtime's threads and the blocking pool
// included); goal: under 5 ms for 50 markers, the same with the idle ones.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/socket_holder.h"
#include "support/temp_dir.h"
#include "zorvane/reconciler/discovery/discovery.h"
#include "zorvane/runtime/runtime.h"

namespace {

namespace fs = std::filesystem;
using zorvane::testing::TempDir;
using namespace zorvane;
using namespace zorvane::reconciler;

constexpr int kServices = 200;
constexpr int kIdleProcesses = 2000;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "discovery bench: %s\n", what);
  std::exit(1);
}

// A clean-up is never asked for: every instance is live.
class NoCleanup final : public CleanupControl {
 public:
  boost::asio::awaitable<Result<std::unique_ptr<Lock>>> lock_service(std::string) override {
    co_return ZorvaneError::state("no clean-up expected");
  }
  boost::asio::awaitable<Result<void>> stop_process_group(std::string, uint32_t, std::chrono::nanoseconds) override {
    co_return ZorvaneError::state("no stop expected");
  }
};

// The services and their markers: the store of count N holds the markers of
// the first N services.
class Population {
 public:
  Population() {
    for (int count : {1, 50, kServices}) {
      auto store = InstanceStore::create(root_ / ("data-" + std::to_string(count)));
      if (!store) fail("store creation failed");
      stores_[count] = *store;
    }
    for (int i = 0; i < kServices; ++i) {
      uint16_t port = 0;
      const int socket = zorvane::testing::listening_socket(port);
      const pid_t pid = zorvane::testing::spawn_socket_holder(socket);
      const Timestamp started = utc_now();
      ::close(socket);  // the service holds the only copy now
      pids_.push_back(pid);

      InstanceMarker marker;
      marker.service_name = "service-" + std::to_string(i);
      marker.service_type = "binary";
      marker.service_runtime_hash = "0123456789abcdef";
      ProcessInfo process;
      process.pid = static_cast<uint32_t>(pid);
      process.port = port;
      process.binary_path = root_ / "cache" / marker.service_name / "bin" / "server";
      process.env = {{"PORT", std::to_string(port)}, {"MODE", "production"}};
      process.args = {"--port", std::to_string(port)};
      process.started_at = started;
      process.stdout_path = root_ / "data" / "services" / marker.service_name / "stdout.log";
      process.stderr_path = root_ / "data" / "services" / marker.service_name / "stderr.log";
      marker.process = process;
      marker.created_at = started;
      for (auto& [count, store] : stores_) {
        if (i < count && !store->save_blocking(marker)) fail("marker save failed");
      }
    }
  }

  ~Population() {
    for (pid_t pid : pids_) ::kill(-pid, SIGKILL);
    for (pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
  }

  const std::shared_ptr<InstanceStore>& store(int count) const { return stores_.at(count); }
  const fs::path& root() const { return root_; }

 private:
  TempDir scratch_;
  fs::path root_ = scratch_.path();
  std::map<int, std::shared_ptr<InstanceStore>> stores_;
  std::vector<pid_t> pids_;
};

// Processes that only take up room in the process table.
class IdleProcesses {
 public:
  IdleProcesses() {
    for (int i = 0; i < kIdleProcesses; ++i) pids_.push_back(zorvane::testing::spawn_socket_holder(-1));
  }
  ~IdleProcesses() {
    for (pid_t pid : pids_) ::kill(-pid, SIGKILL);
    for (pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
  }

 private:
  std::vector<pid_t> pids_;
};

Population& population() {
  static Population p;
  return p;
}

void start_idle_processes() {
  static IdleProcesses idle;
}

// Arguments: the number of markers, and whether the idle processes run.
void BM_DiscoveryPass(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  Population& population = ::population();
  if (state.range(1) != 0) start_idle_processes();
  runtime::Runtime rt(2);
  InstanceDiscovery discovery(population.store(count), std::make_shared<NoCleanup>(), population.root() / "cache");
  size_t adopted = 0;
  for (auto _ : state) {
    const Result<InstanceMap> found = rt.block_on(discovery.discover_all());
    if (!found) {
      state.SkipWithError("the pass failed");
      break;
    }
    adopted = found->size();
  }
  if (adopted != static_cast<size_t>(count)) state.SkipWithError("not every service was adopted");
  state.counters["adopted"] = static_cast<double>(adopted);
  state.counters["processes"] = static_cast<double>(platform::default_system().process_table().value().size());
}
// Without the idle processes first: once started they stay until the end.
BENCHMARK(BM_DiscoveryPass)
    ->ArgNames({"markers", "idle"})
    ->Args({1, 0})
    ->Args({50, 0})
    ->Args({kServices, 0})
    ->Args({1, kIdleProcesses})
    ->Args({50, kIdleProcesses})
    ->Args({kServices, kIdleProcesses})
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime();

// For comparison: one reading of each whole system table (what a pass that
// scans the machine pays) and one scan of the 200 marker files, with the
// idle processes running.
void BM_TablesAndMarkerScanAlone(benchmark::State& state) {
  Population& population = ::population();
  platform::System& system = platform::default_system();
  for (auto _ : state) {
    auto sockets = system.socket_table();
    auto processes = system.process_table();
    auto markers = population.store(kServices)->list_markers_blocking(false);
    if (!sockets || !processes || !markers) state.SkipWithError("a reading failed");
    benchmark::DoNotOptimize(markers);
  }
}
BENCHMARK(BM_TablesAndMarkerScanAlone)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

}  // namespace
