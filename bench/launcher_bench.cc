// The cost of starting a child through the launcher, from a process that
// holds 64 MiB of touched memory (about four times the agent's own at 50
// services), so that a copy of the page tables would show.
//
// - BM_LaunchCommand: a command or an exec probe (launch: the child borrows
//   this process's memory until its exec), against posix_spawn of the same
//   program in the same run (BM_PosixSpawnCommand). Goal: ratio <= 1.5.
// - BM_LaunchHeld: a service's child (launch_held: a child that waits at its
//   gate, made on a thread of its own), released at once; the price of the
//   gate, shown beside them.
// - BM_WritesWhileHeld: what the agent's own work costs while a child waits
//   at its gate (the marker's save, a few milliseconds): this process writes
//   a byte to each page of 16 MiB, then releases the child; against the
//   same writes after a child has come and gone (BM_WritesAlone). A forked
//   child made each of those writes a copy-on-write fault (ratio about
//   1000). Goal: ratio <= 3.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <cstring>
#include <vector>

#include "zorvane/platform/launcher.h"

extern char** environ;

namespace {

using zorvane::platform::LaunchSpec;

void hold_memory() {
  static std::vector<char> memory = [] {
    std::vector<char> m(64u << 20);
    std::memset(m.data(), 1, m.size());
    return m;
  }();
  benchmark::DoNotOptimize(memory.data());
}

void reap(pid_t pid) {
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

void BM_LaunchCommand(benchmark::State& state) {
  hold_memory();
  const LaunchSpec spec{.argv = {"true"}, .search_path = true};
  for (auto _ : state) {
    auto pid = zorvane::platform::launch(spec);
    if (!pid) {
      state.SkipWithError("launch failed");
      return;
    }
    reap(*pid);
  }
}
BENCHMARK(BM_LaunchCommand)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_PosixSpawnCommand(benchmark::State& state) {
  hold_memory();
  char arg0[] = "true";
  char* argv[] = {arg0, nullptr};
  for (auto _ : state) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, "true", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      state.SkipWithError("posix_spawnp failed");
      return;
    }
    reap(pid);
  }
}
BENCHMARK(BM_PosixSpawnCommand)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_LaunchHeld(benchmark::State& state) {
  hold_memory();
  const LaunchSpec spec{.argv = {"/bin/true"}, .own_group = true};
  for (auto _ : state) {
    auto held = zorvane::platform::launch_held(spec);
    if (!held) {
      state.SkipWithError("launch_held failed");
      return;
    }
    const char go = 1;
    if (::send(held->gate.get(), &go, 1, MSG_NOSIGNAL) != 1 ||
        zorvane::platform::read_exec_report(held->exec_report.get()) != 0) {
      state.SkipWithError("the held child did not run");
    }
    reap(held->pid);
  }
}
BENCHMARK(BM_LaunchHeld)->Unit(benchmark::kMicrosecond)->UseRealTime();

// One byte written to each page of the first 16 MiB of the held memory.
void touch_pages() {
  static std::vector<char> memory(16u << 20, 1);
  for (std::size_t at = 0; at < memory.size(); at += 4096) memory[at] = static_cast<char>(memory[at] + 1);
  benchmark::DoNotOptimize(memory.data());
}

void BM_WritesAlone(benchmark::State& state) {
  hold_memory();
  touch_pages();  // the pages' first touch, outside the timing
  const LaunchSpec spec{.argv = {"/bin/true"}};
  for (auto _ : state) {
    // A child run to its end outside the timing, as below: only the held
    // child differs.
    state.PauseTiming();
    auto pid = zorvane::platform::launch(spec);
    if (!pid) {
      state.SkipWithError("launch failed");
      return;
    }
    reap(*pid);
    state.ResumeTiming();
    touch_pages();
  }
}
BENCHMARK(BM_WritesAlone)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_WritesWhileHeld(benchmark::State& state) {
  hold_memory();
  touch_pages();
  const LaunchSpec spec{.argv = {"/bin/true"}, .own_group = true};
  for (auto _ : state) {
    state.PauseTiming();
    auto held = zorvane::platform::launch_held(spec);
    if (!held) {
      state.SkipWithError("launch_held failed");
      return;
    }
    state.ResumeTiming();
    touch_pages();
    state.PauseTiming();
    const char go = 1;
    if (::send(held->gate.get(), &go, 1, MSG_NOSIGNAL) != 1 ||
        zorvane::platform::read_exec_report(held->exec_report.get()) != 0) {
      state.SkipWithError("the held child did not run");
    }
    reap(held->pid);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_WritesWhileHeld)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
