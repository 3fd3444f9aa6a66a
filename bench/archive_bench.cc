// Extraction speed against the system tools on the same archives, in the
// same run: a ~50 MB tar.gz against `tar xzf` and a ~50 MB deflate zip against
// `unzip`. Each iteration unpacks with both into fresh directories (order
// alternating); the reported time is ours, the counters give the tool's time
// and ours / tool (below 1 means faster than the tool).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/temp_dir.h"
#include "zorvane/utils/archive/archive_extractor.h"

namespace {

namespace fs = std::filesystem;
using zorvane::testing::TempDir;

std::string shell_quote(const fs::path& p) { return "'" + p.string() + "'"; }

void run(const std::string& command) {
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "command failed: %s\n", command.c_str());
    std::exit(1);
  }
}

void write_file(const fs::path& path, const std::string& data) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
}

// Content like a service bundle: incompressible blobs, text that compresses
// about four to one, and many small files.
struct Corpus {
  TempDir scratch;
  fs::path root = scratch.path();
  fs::path tar_gz;
  fs::path zip;
  uint64_t content_bytes = 0;

  Corpus() {
    const fs::path tree = root / "tree";
    uint64_t x = 88172645463325252ull;
    auto next = [&x] {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      return x;
    };
    static const char* kWords[] = {"service", "manifest", "restart", "health", "port", "archive",
                                   "static", "binary", "marker", "reconcile", "log", "cache"};
    auto text = [&](size_t n) {
      std::string s;
      while (s.size() < n) {
        s += kWords[next() % 12];
        s += (next() % 8 == 0) ? '\n' : ' ';
        s += std::to_string(next() % 100000);
        s += ' ';
      }
      s.resize(n);
      return s;
    };
    for (int i = 0; i < 35; ++i) {
      std::string blob(1 << 20, '\0');
      for (size_t j = 0; j + 8 <= blob.size(); j += 8) {
        const uint64_t v = next();
        std::memcpy(&blob[j], &v, 8);
      }
      write_file(tree / "blobs" / ("blob" + std::to_string(i) + ".bin"), blob);
      content_bytes += blob.size();
    }
    for (int i = 0; i < 40; ++i) {
      write_file(tree / "text" / ("doc" + std::to_string(i) + ".txt"), text(1 << 20));
      content_bytes += 1 << 20;
    }
    for (int i = 0; i < 1000; ++i) {
      write_file(tree / "assets" / std::to_string(i % 20) / ("a" + std::to_string(i) + ".js"), text(4096));
      content_bytes += 4096;
    }
    tar_gz = root / "bundle.tar.gz";
    zip = root / "bundle.zip";
    run("cd " + shell_quote(tree) + " && tar czf " + shell_quote(tar_gz) + " blobs text assets");
    run("cd " + shell_quote(tree) + " && zip -q -r " + shell_quote(zip) + " blobs text assets");
    fs::remove_all(tree);
  }
};

Corpus& corpus() {
  static Corpus c;
  return c;
}

double seconds_of(auto&& fn) {
  const auto start = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void compare(benchmark::State& state, const fs::path& archive, const std::string& tool_command) {
  const fs::path ours_dir = corpus().root / "out-ours";
  const fs::path tool_dir = corpus().root / "out-tool";
  double ours_total = 0, tool_total = 0;
  int64_t n = 0;
  for (auto _ : state) {
    fs::remove_all(ours_dir);
    fs::remove_all(tool_dir);
    fs::create_directories(tool_dir);
    run("sync");
    auto ours = [&] {
      auto r = zorvane::ArchiveExtractor::extract_blocking(archive, ours_dir);
      if (!r.ok()) state.SkipWithError(r.error().to_string().c_str());
    };
    auto tool = [&] { run(tool_command + " " + shell_quote(tool_dir)); };
    double o, t;
    if (n % 2 == 0) {
      o = seconds_of(ours);
      t = seconds_of(tool);
    } else {
      t = seconds_of(tool);
      o = seconds_of(ours);
    }
    state.SetIterationTime(o);
    ours_total += o;
    tool_total += t;
    ++n;
  }
  state.counters["tool_ms"] = 1000 * tool_total / static_cast<double>(n);
  state.counters["ours_per_tool"] = ours_total / tool_total;
  state.counters["archive_MB"] = static_cast<double>(fs::file_size(archive)) / 1e6;
  state.counters["content_MB"] = static_cast<double>(corpus().content_bytes) / 1e6;
  state.SetBytesProcessed(static_cast<int64_t>(corpus().content_bytes) * n);
}

void BM_ExtractTarGz(benchmark::State& state) {
  compare(state, corpus().tar_gz, "tar xzf " + shell_quote(corpus().tar_gz) + " -C");
}
void BM_ExtractZip(benchmark::State& state) {
  compare(state, corpus().zip, "unzip -q -o " + shell_quote(corpus().zip) + " -d");
}

BENCHMARK(BM_ExtractTarGz)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(6);
BENCHMARK(BM_ExtractZip)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(6);

}  // namespace
