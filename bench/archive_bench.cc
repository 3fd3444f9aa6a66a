// Extraction speed against the system tools on the same archives, in the
// same run. Three shapes, each packed once by the system tools:
//   big    one 50 MiB file (half incompressible, half text)       tar.gz
//   small  20 000 files of 1 KiB in 200 folders                   tar.gz, zip
//   web    a 2 000-file web bundle of mixed sizes in nested dirs  tar.gz, zip
// Peers: GNU tar and bsdtar for tar.gz, unzip and bsdtar for zip, each
// started directly (no shell). Every iteration unpacks with ours and every
// peer into fresh directories, the order rotating, after a sync. Reported per
// row: the median of the iterations (5 by default, ZORVANE_ARCHIVE_ROUNDS)
// for ours and each peer with their spread (max - min), ours / the faster
// peer (at or below 1 means as fast as the best peer), and the load average
// before and after. The benchmark's own time is ours. The archives and
// the unpacked trees live under TMPDIR: the disk by default, /dev/shm to
// compare the tools' own work without the disk's.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "support/bench_peers.h"
#include "support/temp_dir.h"
#include "zorvane/archive/archive_extractor.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using zorvane::testing::TempDir;

void run(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  int status = 0;
  if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0 || ::waitpid(pid, &status, 0) < 0 ||
      !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "command failed: %s ...\n", args[0].c_str());
    std::exit(1);
  }
}

void sh(const std::string& command) {
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "command failed: %s\n", command.c_str());
    std::exit(1);
  }
}

void put(const fs::path& path, const std::string& data) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
}

// Deterministic content: incompressible bytes, and text that compresses
// about four to one.
class Content {
 public:
  uint64_t next() {
    x_ ^= x_ << 13;
    x_ ^= x_ >> 7;
    x_ ^= x_ << 17;
    return x_;
  }
  std::string random(size_t n) {
    std::string s(n, '\0');
    for (size_t j = 0; j < n; j += 8) {
      const uint64_t v = next();
      std::memcpy(&s[j], &v, std::min<size_t>(8, n - j));
    }
    return s;
  }
  std::string text(size_t n) {
    static const char* kWords[] = {"service", "manifest", "restart", "health", "port",   "archive",
                                   "static",  "binary",   "marker",  "reconcile", "log", "cache"};
    std::string s;
    while (s.size() < n) {
      s += kWords[next() % 12];
      s += (next() % 8 == 0) ? '\n' : ' ';
      s += std::to_string(next() % 100000);
      s += ' ';
    }
    s.resize(n);
    return s;
  }

 private:
  uint64_t x_ = 88172645463325252ull;
};

struct Shape {
  fs::path tar_gz;
  fs::path zip;
  uint64_t files = 0;
  uint64_t bytes = 0;
};

struct Corpus {
  TempDir scratch;
  fs::path root = scratch.path();
  Shape big, small, web;

  Corpus() {
    Content c;
    big = pack("big", [&](const fs::path& tree, Shape& s) {
      std::string data;
      for (int i = 0; i < 50; ++i) data += (i % 2 == 0) ? c.random(1 << 20) : c.text(1 << 20);
      add(tree / "service.bin", data, s);
    });
    small = pack("small", [&](const fs::path& tree, Shape& s) {
      for (int i = 0; i < 20000; ++i)
        add(tree / ("d" + std::to_string(i % 200)) / ("f" + std::to_string(i) + ".txt"), c.text(1024), s);
    });
    web = pack("web", [&](const fs::path& tree, Shape& s) {
      static const char* kKinds[] = {".js", ".css", ".html", ".json", ".svg", ".map"};
      for (int i = 0; i < 2000; ++i) {
        const uint64_t r = c.next() % 100;
        const fs::path dir = tree / "assets" / ("m" + std::to_string(i % 25)) / ("p" + std::to_string(i % 7));
        if (r < 5) {  // images and fonts: 8 KiB .. 256 KiB, incompressible
          add(dir / ("img" + std::to_string(i) + ".png"), c.random(8192 + c.next() % (248 * 1024)), s);
        } else {  // code and markup: 200 B .. 64 KiB, mostly small
          const size_t n = r < 70 ? 200 + c.next() % 4000 : 4096 + c.next() % 61440;
          add(dir / ("f" + std::to_string(i) + kKinds[i % 6]), c.text(n), s);
        }
      }
    });
  }

  static void add(const fs::path& path, const std::string& data, Shape& s) {
    put(path, data);
    ++s.files;
    s.bytes += data.size();
  }

  template <class Fill>
  Shape pack(const std::string& name, Fill fill) {
    const fs::path tree = root / (name + "-tree");
    Shape s;
    fill(tree, s);
    s.tar_gz = root / (name + ".tar.gz");
    s.zip = root / (name + ".zip");
    const std::string q = "'" + tree.string() + "'";
    sh("cd " + q + " && tar czf '" + s.tar_gz.string() + "' .");
    sh("cd " + q + " && zip -q -r '" + s.zip.string() + "' .");
    fs::remove_all(tree);
    return s;
  }
};

Corpus& corpus() {
  static Corpus c;
  return c;
}

double load_average() {
  double one = 0;
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &one) != 1) one = 0;
    std::fclose(f);
  }
  return one;
}

struct Tool {
  std::string name;
  std::function<void(const fs::path& dir)> unpack;
};

struct Stats {
  double median, spread;
};

Stats stats_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v.back() - v.front()};
}

std::string ms(const Stats& s) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f ms (spread %.1f)", 1000 * s.median, 1000 * s.spread);
  return buf;
}

void compare(benchmark::State& state, const char* row, const Shape& shape, const fs::path& archive,
             const std::vector<Tool>& peers) {
  std::vector<Tool> tools = peers;
  tools.insert(tools.begin(), Tool{"ours", [&](const fs::path& dir) {
                                     auto r = zorvane::archive::ArchiveExtractor::extract_blocking(archive, dir);
                                     if (!r.ok()) state.SkipWithError(r.error().to_string().c_str());
                                   }});
  std::vector<std::vector<double>> times(tools.size());
  const double load_before = load_average();
  int64_t round = 0;
  for (auto _ : state) {
    for (size_t k = 0; k < tools.size(); ++k) {
      const size_t i = (k + static_cast<size_t>(round)) % tools.size();
      const fs::path dir = corpus().root / ("out-" + tools[i].name);
      fs::remove_all(dir);
      if (i != 0) fs::create_directories(dir);  // the peers want an existing directory; ours makes its own
      run({"sync"});
      const auto start = std::chrono::steady_clock::now();
      tools[i].unpack(dir);
      const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      times[i].push_back(s);
      if (i == 0) state.SetIterationTime(s);
    }
    ++round;
  }
  const Stats ours = stats_of(times[0]);
  double best = 1e300;
  std::string line = std::string(row) + ": ours " + ms(ours);
  for (size_t i = 1; i < tools.size(); ++i) {
    const Stats p = stats_of(times[i]);
    best = std::min(best, p.median);
    state.counters[tools[i].name + "_ms"] = 1000 * p.median;
    state.counters[tools[i].name + "_spread_ms"] = 1000 * p.spread;
    line += ", " + tools[i].name + " " + ms(p);
  }
  state.counters["ours_ms"] = 1000 * ours.median;
  state.counters["ours_spread_ms"] = 1000 * ours.spread;
  state.counters["ours_per_best_peer"] = ours.median / best;
  state.counters["load_before"] = load_before;
  state.counters["load_after"] = load_average();
  state.counters["files"] = static_cast<double>(shape.files);
  state.counters["archive_MB"] = static_cast<double>(fs::file_size(archive)) / 1e6;
  state.SetBytesProcessed(static_cast<int64_t>(shape.bytes) * static_cast<int64_t>(times[0].size()));
  std::fprintf(stderr, "%s; ours / best peer %.2f; load %.2f -> %.2f\n", line.c_str(), ours.median / best,
               load_before, load_average());
}

std::vector<Tool> tar_peers(const fs::path& archive) {
  return {Tool{"gnutar", [archive](const fs::path& d) { run({"tar", "xzf", archive, "-C", d}); }},
          Tool{"bsdtar", [archive](const fs::path& d) { run({"bsdtar", "xf", archive, "-C", d}); }}};
}

std::vector<Tool> zip_peers(const fs::path& archive) {
  return {Tool{"unzip", [archive](const fs::path& d) { run({"unzip", "-q", "-o", archive, "-d", d}); }},
          Tool{"bsdtar", [archive](const fs::path& d) { run({"bsdtar", "xf", archive, "-C", d}); }}};
}

// One row per shape and kind, registered in this order.
struct Row {
  const char* name;
  const char* label;
  Shape Corpus::*shape;
  bool zip;
};
constexpr Row kRows[] = {
    {"BM_TarGz_OneBigFile", "tar.gz, one 50 MiB file", &Corpus::big, false},
    {"BM_TarGz_SmallFiles", "tar.gz, 20 000 x 1 KiB", &Corpus::small, false},
    {"BM_Zip_SmallFiles", "zip, 20 000 x 1 KiB", &Corpus::small, true},
    {"BM_TarGz_WebBundle", "tar.gz, 2 000-file web bundle", &Corpus::web, false},
    {"BM_Zip_WebBundle", "zip, 2 000-file web bundle", &Corpus::web, true},
};

const bool kRegistered = [] {
  const int rounds = zorvane::testing::env_int("ZORVANE_ARCHIVE_ROUNDS", 5);
  for (const Row& row : kRows) {
    benchmark::RegisterBenchmark(row.name, [row](benchmark::State& state) {
      const Shape& s = corpus().*row.shape;
      const fs::path& archive = row.zip ? s.zip : s.tar_gz;
      compare(state, row.label, s, archive, row.zip ? zip_peers(archive) : tar_peers(archive));
    })->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(rounds);
  }
  return true;
}();

}  // namespace
