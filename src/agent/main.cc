// The agent executable: `zorvane run --api-enabled --api-port 7333`.
#include <CLI/CLI.hpp>
#include <boost/asio.hpp>

#include <cstdio>

#include "zorvane/log/log.h"

int main(int argc, char** argv) {
  CLI::App app{"zorvane: keeps local services running as a manifest describes them"};
  app.require_subcommand(1);
  auto* run = app.add_subcommand("run", "Run the orchestrator until interrupted");
  bool api_enabled = false;
  int api_port = 7333;
  std::string log_level = "info";
  run->add_flag("--api-enabled", api_enabled, "Serve the control API");
  run->add_option("--api-port", api_port, "Port of the control API")->check(CLI::Range(1, 65535));
  run->add_option("--log-level", log_level, "trace, debug, info, warn or error");
  CLI11_PARSE(app, argc, argv);

  zorvane::log::Level level = zorvane::log::Level::Info;
  if (!zorvane::log::parse_level(log_level, level)) {
    std::fprintf(stderr, "invalid --log-level '%s'\n", log_level.c_str());
    return 2;
  }
  zorvane::log::install_stderr_subscriber(level);

  boost::asio::io_context io;
  boost::asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code&, int sig) {
    zorvane::log::info("zorvane::agent", "Shutting down", {{"signal", sig}});
    io.stop();
  });
  zorvane::log::info("zorvane::agent", "Agent started", {{"api_enabled", api_enabled}, {"api_port", api_port}});
  io.run();
  return 0;
}
