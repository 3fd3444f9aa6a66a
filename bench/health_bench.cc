// Health probes end to end through HealthChecker::check: one HTTP probe and
// one TCP probe against a loopback server, and log-pattern probes over a
// 10 MiB "stdout.log" (bytes per second of the log judged).
#include <benchmark/benchmark.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "support/temp_dir.h"
#include "zorvane/log/log.h"
#include "zorvane/reconciler/health/health.h"
#include "zorvane/runtime/runtime.h"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using zorvane::testing::TempDir;
using zorvane::manifest::HealthCheckConfig;
using zorvane::manifest::HealthCheckMethod;
using zorvane::reconciler::HealthChecker;
using zorvane::reconciler::ServiceInstance;

constexpr std::size_t kLogBytes = 10 * 1024 * 1024;

// A loopback HTTP/1.1 server on its own thread answering every request
// "200 OK" with an empty body and closing; a connection that sends nothing
// (the TCP probe's) is simply closed when the peer goes.
class LoopbackServer {
 public:
  LoopbackServer() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~LoopbackServer() {
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  struct Connection {
    explicit Connection(asio::ip::tcp::socket s) : socket(std::move(s)) {}
    asio::ip::tcp::socket socket;
    asio::streambuf head;
  };
  void accept() {
    acceptor_.async_accept([this](boost::system::error_code ec, asio::ip::tcp::socket socket) {
      if (!ec) serve(std::make_shared<Connection>(std::move(socket)));
      accept();
    });
  }
  static void serve(std::shared_ptr<Connection> c) {
    asio::async_read_until(c->socket, c->head, "\r\n\r\n", [c](boost::system::error_code ec, std::size_t) {
      if (ec) return;
      static const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      asio::async_write(c->socket, asio::buffer(answer), [c](boost::system::error_code, std::size_t) {});
    });
  }

  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
};

zorvane::runtime::Runtime& runtime() {
  static zorvane::runtime::Runtime rt(2);
  return rt;
}

ServiceInstance instance_on(std::optional<std::uint16_t> port, std::optional<fs::path> log = {}) {
  ServiceInstance instance;
  instance.service.name = "bench";
  instance.status.port = port;
  instance.status.stdout_path = std::move(log);
  return instance;
}

void run_check(benchmark::State& state, const ServiceInstance& instance, const HealthCheckConfig& config) {
  const HealthChecker checker;
  for (auto _ : state) {
    auto info = runtime().block_on(checker.check(instance, config));
    if (!info.ok() || !info->status.is_healthy()) {
      state.SkipWithError("probe did not pass");
      return;
    }
  }
}

void BM_HttpProbe(benchmark::State& state) {
  LoopbackServer server;
  HealthCheckConfig config;
  config.method.value = HealthCheckMethod::Http{"/health", {}};
  run_check(state, instance_on(server.port()), config);
}
BENCHMARK(BM_HttpProbe)->UseRealTime();

void BM_TcpProbe(benchmark::State& state) {
  LoopbackServer server;
  HealthCheckConfig config;
  config.method.value = HealthCheckMethod::Tcp{};
  run_check(state, instance_on(server.port()), config);
}
BENCHMARK(BM_TcpProbe)->UseRealTime();

// A 10 MiB log of 100-byte lines, then `last` (a line of its own).
void write_log(const fs::path& log, const std::string& last) {
  std::string line = "2024-05-01T12:00:00Z INFO request served path=/api/items status=200 took=3ms";
  line.resize(99, '.');
  line += '\n';
  std::ofstream out(log, std::ios::binary);
  for (std::size_t written = 0; written + last.size() < kLogBytes; written += line.size()) out << line;
  out << last;
}

// A check of `pattern` over that log. Bytes per second count the whole log:
// the probe reads only its window, so the figure is what a check of such a
// log costs.
void run_log_check(benchmark::State& state, const std::string& last, HealthCheckMethod::LogPattern pattern) {
  const TempDir dir;
  const fs::path log = dir / "stdout.log";
  write_log(log, last);
  HealthCheckConfig config;
  config.method.value = std::move(pattern);
  run_check(state, instance_on(std::nullopt, log), config);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(fs::file_size(log)));
}

// A 10 MiB log whose pattern occurs nowhere, so all of the last 1000 lines
// are read and searched.
void BM_LogPatternProbe10MiB(benchmark::State& state) {
  run_log_check(state, "", HealthCheckMethod::LogPattern{"(?i)fatal|panic: \\w+", false});
}
BENCHMARK(BM_LogPatternProbe10MiB)->UseRealTime()->Unit(benchmark::kMillisecond);

// The same log whose match is its last line: a service that printed its
// ready line after 10 MiB of output.
void BM_LogPatternProbe10MiBMatchOnTheLastLine(benchmark::State& state) {
  run_log_check(state, "READY\n", HealthCheckMethod::LogPattern{"^READY$", true});
}
BENCHMARK(BM_LogPatternProbe10MiBMatchOnTheLastLine)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
