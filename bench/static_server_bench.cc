// Static file server throughput against nginx, measured with wrk on
// loopback in the same run, and the time from spawn until the port accepts.
//
//   build/release/static_server_bench                       all of it
//   ZORVANE_BENCH_WORKERS=2 ZORVANE_BENCH_SECONDS=5 ...     server threads / nginx workers, seconds per wrk run
//
// Each wrk case runs the servers in turn, twice, and keeps the better run of
// each; the counters give requests/s and the ratio to nginx. BM_KeptLookup is
// what every answer pays to know that a kept file is still the one on disk.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"
#include "zorvane/reconciler/static_server/static_files.h"
#include "zorvane/reconciler/static_server/static_server.h"
#include "zorvane/runtime/runtime.h"

namespace {

namespace fs = std::filesystem;
using zorvane::testing::TempDir;
using zorvane::reconciler::StaticServerConfig;
using zorvane::reconciler::StaticServerHandle;

int env_int(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : fallback;
}

bool have_program(const std::string& name) {
  return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

std::string run(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

bool port_answers(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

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
  pid_t nginx = -1;
  uint16_t nginx_port = 0;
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
    if (have_program("nginx")) start_nginx();
  }

  void start_nginx() {
    nginx_port = free_port();
    fs::create_directories(dir / "nginx/logs");
    const bool brotli = fs::exists("/usr/lib/nginx/modules/ngx_http_brotli_filter_module.so");
    std::ofstream conf(dir / "nginx/nginx.conf");
    if (brotli) conf << "load_module /usr/lib/nginx/modules/ngx_http_brotli_filter_module.so;\n";
    conf << "daemon off;\nmaster_process on;\nuser root;\nworker_processes " << workers << ";\n"
         << "pid " << (dir / "nginx/nginx.pid").string() << ";\n"
         << "error_log " << (dir / "nginx/logs/error.log").string() << " error;\n"
         << "events { worker_connections 4096; }\n"
         << "http {\n  include /etc/nginx/mime.types;\n  access_log off;\n  sendfile on;\n  tcp_nopush on;\n"
         << "  keepalive_requests 1000000;\n"
         << "  gzip on;\n  gzip_types *;\n  gzip_min_length 32;\n";
    if (brotli) conf << "  brotli on;\n  brotli_types *;\n  brotli_min_length 32;\n";
    conf << "  client_body_temp_path " << (dir / "nginx").string() << ";\n"
         << "  server {\n    listen 127.0.0.1:" << nginx_port << ";\n    root " << tree.string() << ";\n"
         << "    add_header cache-control \"public, max-age=31536000, immutable\";\n  }\n}\n";
    conf.close();
    const std::string conf_path = (dir / "nginx/nginx.conf").string();
    const std::string prefix = (dir / "nginx").string() + "/";
    std::vector<std::string> args = {"nginx", "-p", prefix, "-c", conf_path};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    nginx = ::fork();
    if (nginx == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlive the benchmark
      ::execvp("nginx", argv.data());
      ::_exit(127);
    }
    if (nginx < 0) return;
    for (int i = 0; i < 200 && !port_answers(nginx_port); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  ~Setup() {
    if (nginx > 0) {
      ::kill(nginx, SIGQUIT);
      int status = 0;
      ::waitpid(nginx, &status, 0);
    }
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

// Requests per second that wrk measured, 0 when it failed.
double wrk(uint16_t port, const std::string& path, bool compressed) {
  const int seconds = env_int("ZORVANE_BENCH_SECONDS", 5);
  std::string cmd = "wrk -t2 -c64 -d" + std::to_string(seconds) + "s";
  if (compressed) cmd += " -H 'Accept-Encoding: gzip, br'";
  cmd += " http://127.0.0.1:" + std::to_string(port) + path + " 2>&1";
  const std::string out = run(cmd);
  const size_t at = out.find("Requests/sec:");
  if (at == std::string::npos) return 0;
  if (out.find("Non-2xx") != std::string::npos || out.find("Socket errors") != std::string::npos) {
    std::fprintf(stderr, "wrk reported errors against port %u:\n%s\n", port, out.c_str());
  }
  return std::atof(out.c_str() + at + 13);
}

void BM_WrkAgainstNginx(benchmark::State& state, const std::string& path, bool compressed) {
  Setup& s = setup();
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  if (!have_program("wrk")) return state.SkipWithError("wrk is not installed (scripts/install-deps)");
  if (s.nginx < 0) return state.SkipWithError("nginx is not installed (scripts/install-deps)");
  double dir = 0, spa = 0, nginx = 0;
  for (auto _ : state) {
    for (int round = 0; round < 2; ++round) {
      nginx = std::max(nginx, wrk(s.nginx_port, path, compressed));
      dir = std::max(dir, wrk(s.dir_server.port, path, compressed));
      spa = std::max(spa, wrk(s.spa_server.port, path, compressed));
    }
  }
  state.counters["nginx_rps"] = nginx;
  state.counters["dir_rps"] = dir;
  state.counters["spa_rps"] = spa;
  state.counters["dir_ratio"] = nginx > 0 ? dir / nginx : 0;
  state.counters["spa_ratio"] = nginx > 0 ? spa / nginx : 0;
  state.counters["workers"] = s.workers;
}

BENCHMARK_CAPTURE(BM_WrkAgainstNginx, 1k_identity, "/file_1k.js", false)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_WrkAgainstNginx, 1k_gzip_br, "/file_1k.js", true)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_WrkAgainstNginx, 100k_identity, "/file_100k.js", false)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_WrkAgainstNginx, 100k_gzip_br, "/file_100k.js", true)->Iterations(1)->Unit(benchmark::kSecond);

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
