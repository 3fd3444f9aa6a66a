// The agent executable: `zorvane run --api-enabled --api-port 7333`.
//
// Today it parses its arguments, installs the log subscriber, starts the
// runtime and waits for SIGINT or SIGTERM; then it stops the runtime and exits
// with code 0.
#include <CLI/CLI.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>

#include <csignal>
#include <cstdio>
#include <string>

#include "zorvane/log/log.h"
#include "zorvane/runtime/runtime.h"

namespace {

constexpr const char* kTarget = "zorvane::agent";

struct Options {
  bool api_enabled = false;
  int api_port = 7333;
};

// Runs until the first SIGINT or SIGTERM.
boost::asio::awaitable<void> run_agent(Options options) {
  boost::asio::signal_set signals(co_await boost::asio::this_coro::executor, SIGINT, SIGTERM);
  zorvane::log::info(kTarget, "Agent started", {{"api_enabled", options.api_enabled}, {"api_port", options.api_port}});
  auto [ec, sig] = co_await signals.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  if (ec) {
    zorvane::log::error(kTarget, "Signal wait failed", {{"error", ec.message()}});
    co_return;
  }
  zorvane::log::info(kTarget, "Shutting down", {{"signal", sig}});
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"zorvane: keeps local services running as a manifest describes them"};
  app.require_subcommand(1);
  auto* run = app.add_subcommand("run", "Run the orchestrator until interrupted");
  Options options;
  std::string log_level = "info";
  run->add_flag("--api-enabled", options.api_enabled, "Serve the control API");
  run->add_option("--api-port", options.api_port, "Port of the control API")->check(CLI::Range(1, 65535));
  run->add_option("--log-level", log_level, "trace, debug, info, warn or error");
  CLI11_PARSE(app, argc, argv);

  zorvane::log::Level level = zorvane::log::Level::Info;
  if (!zorvane::log::parse_level(log_level, level)) {
    std::fprintf(stderr, "invalid --log-level '%s'\n", log_level.c_str());
    return 2;
  }
  zorvane::log::install_stderr_subscriber(level);

  zorvane::runtime::Runtime runtime;
  runtime.start();
  runtime.block_on(run_agent(options));
  runtime.stop();
  runtime.join();
  zorvane::log::info(kTarget, "Agent stopped");
  return 0;
}
