// The control API beside clients that never read: 128 connections each
// pipeline 200 requests for the reference page (/api/docs, about 40 KB: the
// OpenAPI document in a page) and read nothing. Goals on this machine: the
// first /livez after them answered within 100 ms, and p99 of /livez under
// 100 ms while they stay; once they are held, no CPU spent on them
// (idle_cpu_percent under 1), and a few pages made per stalled client, not
// its pipeline.
//
//   build/release/api_stalled_clients_bench
//   ZORVANE_BENCH_WORKERS=2 ...    server threads
//
// Counters: livez_first_ms (the probe sent right after the pipelines),
// settle_ms (until no stalled client gets another page), pages_per_client,
// idle_cpu_percent (the process's CPU over two seconds after that, of one
// core), livez_p50_ms and livez_p99_ms (100 probes then, each on a new
// connection). /api/openapi.json itself builds its document anew for every
// request (tens of milliseconds of CPU each): held or not, each answer a
// client asks for costs that; the page is the same bytes every time.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/bench_peers.h"
#include "support/stalled_clients.h"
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

class SteadyProbes final : public api::ProbeSource {
 public:
  boost::asio::awaitable<bool> orchestrator_running() override { co_return true; }
  boost::asio::awaitable<bool> reconciler_running() override { co_return true; }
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

void BM_LivezBesideStalledClients(benchmark::State& state) {
  const int workers = env_int("ZORVANE_BENCH_WORKERS", 2);
  constexpr int kClients = 128;
  constexpr int kPipelined = 200;
  for (auto _ : state) {
    runtime::Runtime rt{static_cast<size_t>(workers)};
    rt.start();
    auto pages = std::make_shared<std::atomic<int>>(0);
    api::Router router;
    api::add_probe_routes(router, std::make_shared<SteadyProbes>());
    router.add("GET", "/api/docs", [pages, page = api::documentation_routes().docs](api::RouteRequest& request) {
      ++*pages;
      return page(request);
    });
    api::ApiServerConfig config;
    config.bind_port = 0;
    api::ApiServer server(config, std::move(router));
    if (auto bound = server.bind(rt.executor()); !bound) return state.SkipWithError(bound.error().to_string().c_str());
    runtime::CancelToken stop;
    runtime::TaskHandle<void> serving = runtime::spawn(rt, serve(server, stop));
    {
      zorvane::testing::StalledClients stalled(server.port(), kClients,
                                               "GET /api/docs HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", kPipelined);
      const auto sent = Clock::now();
      state.counters["livez_first_ms"] = livez_ms(server.port());

      // Settled: no new page for half a second.
      int seen = pages->load();
      auto last_change = Clock::now();
      while (Clock::now() - last_change < std::chrono::milliseconds(500) &&
             Clock::now() - sent < std::chrono::seconds(60)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (const int now = pages->load(); now != seen) {
          seen = now;
          last_change = Clock::now();
        }
      }
      state.counters["settle_ms"] = milliseconds(last_change - sent);
      state.counters["pages_per_client"] = static_cast<double>(seen) / kClients;

      const double cpu_before = zorvane::testing::own_cpu_seconds();
      const auto window_start = Clock::now();
      std::this_thread::sleep_for(std::chrono::seconds(2));
      const double window = std::chrono::duration<double>(Clock::now() - window_start).count();
      state.counters["idle_cpu_percent"] = 100.0 * (zorvane::testing::own_cpu_seconds() - cpu_before) / window;

      std::vector<double> probes;
      for (int i = 0; i < 100; ++i) probes.push_back(livez_ms(server.port()));
      std::sort(probes.begin(), probes.end());
      state.counters["livez_p50_ms"] = probes[50];
      state.counters["livez_p99_ms"] = probes[99];
      if (probes.front() < 0) state.SkipWithError("a /livez beside the stalled clients was not answered");
    }
    stop.cancel();
    rt.block_on(serving.join(std::chrono::seconds(10)));
    serving = {};
  }
  state.counters["workers"] = workers;
}

BENCHMARK(BM_LivezBesideStalledClients)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
