// Log throughput of a binary service: bytes per second copied from a child
// that floods its standard output into the rotating "stdout.log" files,
// against `cat` of the same bytes straight into a file in the same run.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/temp_dir.h"
#include "zorvane/reconciler/controller/process_launch.h"

namespace {

namespace fs = std::filesystem;
using zorvane::testing::TempDir;
using zorvane::reconciler::LaunchRequest;

constexpr size_t kBytes = 100 * 1024 * 1024;

// A scratch directory holding the flood: 100 MiB of 80-byte log lines.
struct Scratch {
  TempDir scratch;
  fs::path root = scratch.path();
  fs::path input;
  Scratch() {
    input = root / "flood.txt";
    std::string line = "2024-05-01T12:00:00Z INFO request served path=/api/items status=200 took=3ms\n";
    line.resize(79, '.');
    line += '\n';
    std::ofstream out(input, std::ios::binary);
    for (size_t written = 0; written < kBytes; written += line.size()) out << line;
  }
};

Scratch& scratch() {
  static Scratch s;
  return s;
}

void BM_LogCopyFromFloodingChild(benchmark::State& state) {
  const Scratch& s = scratch();
  for (auto _ : state) {
    const fs::path dir = s.root / "services" / "flood";
    fs::remove_all(dir);
    LaunchRequest request;
    request.service_name = "flood";
    request.executable = "/bin/cat";
    request.args = {s.input.string()};
    request.working_directory = dir;
    request.log_directory = dir;
    boost::asio::io_context io;
    auto launched = zorvane::reconciler::launch_process(io.get_executor(), request);
    if (!launched.ok()) {
      state.SkipWithError(launched.error().to_string().c_str());
      return;
    }
    io.run();  // returns when the child has exited and both logs are complete
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * fs::file_size(s.input)));
}
BENCHMARK(BM_LogCopyFromFloodingChild)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_CatIntoFile(benchmark::State& state) {
  const Scratch& s = scratch();
  const std::string command = "cat '" + s.input.string() + "' > '" + (s.root / "cat-copy.txt").string() + "'";
  for (auto _ : state) {
    pid_t pid = 0;
    char sh[] = "/bin/sh", c[] = "-c";
    char* argv[] = {sh, c, const_cast<char*>(command.c_str()), nullptr};
    if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv, environ) != 0 || ::waitpid(pid, nullptr, 0) != pid) {
      state.SkipWithError("cat failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * fs::file_size(s.input)));
}
BENCHMARK(BM_CatIntoFile)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
