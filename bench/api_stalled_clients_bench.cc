// The control API beside clients that never read: 256 connections each
// pipeline 200 requests for one route and read nothing, and /livez is asked
// for beside them on new connections. One case per route: the OpenAPI
// document (/api/openapi.json, about 40 KB), the reference page (/api/docs,
// the document in a page) and /livez itself. nginx runs the same load in
// the same round: its 256 clients pipeline a file of the route's bytes.
// Goal on this machine, for every route: p99 of /livez under 100 ms while
// the clients stay (ratio ours / nginx reported); once they are held, no CPU
// spent on them (idle_cpu_percent under 1), and a few answers made per
// stalled client, not its pipeline.
//
//   build/release/api_stalled_clients_bench
//   ZORVANE_BENCH_WORKERS=2 ...    server threads and nginx workers
//
// Counters: settle_ms (from the pipelines' sending until no stalled client
// gets another answer), answers_per_client, livez_p50_ms, livez_p99_ms and
// livez_max_ms (probes 10 ms apart over that time, each on a new
// connection, livez_probes of them), idle_cpu_percent (the process's CPU
// over two seconds after that, of one core) and livez_after_p99_ms (100
// probes then); the same of nginx as nginx_livez_..., and livez_p99_ratio
// (ours / nginx). The counters of our server are taken over the clients'
// CPU as well (they run in this process); nginx's are its own.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/bench_peers.h"
#include "support/http_client.h"
#include "support/stalled_clients.h"
#include "support/temp_dir.h"
#include "zorvane/api/handlers/probes.h"
#include "zorvane/api/openapi/docs_routes.h"
#include "zorvane/api/server.h"
#include "zorvane/runtime/cancel_token.h"
#include "zorvane/runtime/runtime.h"
#include "zorvane/runtime/task_handle.h"

namespace {

namespace api = zorvane::api;
namespace runtime = zorvane::runtime;
using Clock = std::chrono::steady_clock;
using zorvane::testing::env_int;

constexpr int kClients = 256;
constexpr int kPipelined = 200;

class SteadyProbes final : public api::ProbeSource {
 public:
  boost::asio::awaitable<bool> orchestrator_running() override { co_return true; }
  bool reconciler_running() override { return true; }
  boost::asio::awaitable<std::optional<zorvane::Timestamp>> last_reconciliation_at() override {
    co_return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  }
};

boost::asio::awaitable<void> signal_of(runtime::CancelToken token) { (void)co_await token.async_wait(); }

boost::asio::awaitable<void> serve(api::ApiServer& server, runtime::CancelToken stop) {
  (void)co_await server.serve_with_shutdown(signal_of(stop));
}

double milliseconds(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The time one /livez takes on a new connection, from the connect to the
// end of the answer, in milliseconds; -1 when it is not answered 200 within
// ten seconds.
double livez_ms(uint16_t port) {
  const auto asked = Clock::now();
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  const std::string request = "GET /livez HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char buffer[4096];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return answer.starts_with("HTTP/1.1 200 ") ? milliseconds(Clock::now() - asked) : -1;
}

// Probes in a row, each on a new connection, 10 ms apart.
struct Probes {
  std::vector<double> ms;  // sorted; -1 for one not answered
  double at(double quantile) const {
    return ms.empty() ? 0 : ms[std::min(ms.size() - 1, static_cast<size_t>(quantile * static_cast<double>(ms.size())))];
  }
  bool all_answered() const { return ms.empty() || ms.front() >= 0; }
};

// Probes /livez from now until `done` is set (at least one probe).
class Prober {
 public:
  explicit Prober(uint16_t port)
      : thread_([this, port] {
          do {
            probes_.ms.push_back(livez_ms(port));
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
          } while (!done_.load());
        }) {}
  Probes finish() {
    done_.store(true);
    thread_.join();
    std::sort(probes_.ms.begin(), probes_.ms.end());
    return std::move(probes_);
  }

 private:
  std::atomic<bool> done_{false};
  Probes probes_;
  std::thread thread_;
};

// The clients of `request` beside one server: what /livez takes while they
// are answered until they are held (`during`, from right after their
// pipelines went out until no answer was made for half a second, at least
// three seconds) and then
// (`after`, 100 probes once the CPU over two quiet seconds is measured).
// `answers` counts what the server made for them (0 when it cannot tell).
struct Beside {
  double settle_ms = 0, answers = 0, idle_cpu_percent = 0;
  Probes during, after;
};
Beside beside_stalled_clients(uint16_t port, const std::string& request, const std::function<int()>& answers,
                              const std::function<double()>& cpu_seconds) {
  Beside out;
  zorvane::testing::StalledClients stalled(port, kClients, request, kPipelined);
  const auto sent = Clock::now();
  Prober prober(port);
  int seen = answers();
  auto last_change = Clock::now();
  while ((Clock::now() - last_change < std::chrono::milliseconds(500) ||
          Clock::now() - sent < std::chrono::seconds(3)) &&
         Clock::now() - sent < std::chrono::seconds(60)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (const int now = answers(); now != seen) {
      seen = now;
      last_change = Clock::now();
    }
  }
  out.during = prober.finish();
  out.settle_ms = milliseconds(last_change - sent);
  out.answers = seen;
  const double cpu_before = cpu_seconds();
  const auto window_start = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const double window = std::chrono::duration<double>(Clock::now() - window_start).count();
  out.idle_cpu_percent = 100.0 * (cpu_seconds() - cpu_before) / window;
  for (int i = 0; i < 100; ++i) out.after.ms.push_back(livez_ms(port));
  std::sort(out.after.ms.begin(), out.after.ms.end());
  return out;
}

void BM_LivezBesideStalledClients(benchmark::State& state, std::string path) {
  const int workers = env_int("ZORVANE_BENCH_WORKERS", 2);
  for (auto _ : state) {
    runtime::Runtime rt{static_cast<size_t>(workers)};
    rt.start();
    auto answers = std::make_shared<std::atomic<int>>(0);
    api::Router router;
    const auto probes = std::make_shared<SteadyProbes>();
    const api::DocumentationRoutes docs = api::documentation_routes();
    // The answers made for the stalled clients, whose targets end in
    // "?stalled" (the probes' do not).
    auto counted = [answers](api::RouteHandler handler) {
      return [answers, handler = std::move(handler)](api::RouteRequest& request) {
        if (request.http.query() == "stalled") ++*answers;
        return handler(request);
      };
    };
    router.add("GET", "/livez", counted([probes](api::RouteRequest&) { return api::livez(*probes); }));
    router.add("GET", "/api/docs", counted(docs.docs));
    router.add("GET", "/api/openapi.json", counted(docs.openapi_json));
    api::ApiServerConfig config;
    config.bind_port = 0;
    api::ApiServer server(config, std::move(router));
    if (auto bound = server.bind(rt.executor()); !bound) return state.SkipWithError(bound.error().to_string().c_str());
    runtime::CancelToken stop;
    runtime::TaskHandle<void> serving = runtime::spawn(rt, serve(server, stop));

    // nginx's clients ask for a file of the same bytes.
    zorvane::testing::TempDir scratch;
    const zorvane::testing::HttpReply sample = zorvane::testing::http_request(server.port(), path);
    std::ofstream(scratch.path() / "route.bin", std::ios::binary) << sample.body;
    answers->store(0);
    const std::string route_file = (scratch.path() / "route.bin").string();
    zorvane::testing::NginxPeer nginx(scratch.path() / "nginx", workers, [&](uint16_t port) {
      return "  access_log off;\n  server {\n    listen 127.0.0.1:" + std::to_string(port) +
             ";\n    location = /livez { default_type \"text/plain; charset=utf-8\"; return 200 \"ok\\n\"; }\n"
             "    location = /route { default_type application/octet-stream; alias " + route_file + "; }\n  }\n";
    });

    const std::string request = "GET " + path + "?stalled HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    const Beside ours =
        beside_stalled_clients(server.port(), request, [&] { return answers->load(); },
                               zorvane::testing::own_cpu_seconds);
    state.counters["settle_ms"] = ours.settle_ms;
    state.counters["answers_per_client"] = ours.answers / kClients;
    state.counters["idle_cpu_percent"] = ours.idle_cpu_percent;
    state.counters["livez_probes"] = static_cast<double>(ours.during.ms.size());
    state.counters["livez_p50_ms"] = ours.during.at(0.5);
    state.counters["livez_p99_ms"] = ours.during.at(0.99);
    state.counters["livez_max_ms"] = ours.during.at(1);
    state.counters["livez_after_p99_ms"] = ours.after.at(0.99);
    stop.cancel();
    rt.block_on(serving.join(std::chrono::seconds(10)));
    serving = {};
    if (!ours.during.all_answered() || !ours.after.all_answered()) {
      return state.SkipWithError("a /livez beside the stalled clients was not answered within 10 s");
    }

    if (nginx.running()) {
      const std::string peer_request =
          path == "/livez" ? request : "GET /route?stalled HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
      const Beside peer = beside_stalled_clients(nginx.port(), peer_request, [] { return 0; },
                                                 [&nginx] { return nginx.cpu_seconds(); });
      state.counters["nginx_idle_cpu_percent"] = peer.idle_cpu_percent;
      state.counters["nginx_livez_p50_ms"] = peer.during.at(0.5);
      state.counters["nginx_livez_p99_ms"] = peer.during.at(0.99);
      state.counters["nginx_livez_max_ms"] = peer.during.at(1);
      state.counters["nginx_livez_after_p99_ms"] = peer.after.at(0.99);
      if (peer.during.at(0.99) > 0) state.counters["livez_p99_ratio"] = ours.during.at(0.99) / peer.during.at(0.99);
    }
  }
  state.counters["workers"] = workers;
  state.counters["load1"] = zorvane::testing::load_average();
}

BENCHMARK_CAPTURE(BM_LivezBesideStalledClients, openapi_json, std::string("/api/openapi.json"))
    ->Iterations(1)
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_LivezBesideStalledClients, docs, std::string("/api/docs"))
    ->Iterations(1)
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_LivezBesideStalledClients, livez, std::string("/livez"))
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace
