// The agent's main job: build the orchestrator from its defaults (with the
// directories the command line gives), start it, serve the control API until
// SIGINT or SIGTERM, then stop serving and stop the orchestrator, which stops
// every service it runs.
//
// Without api_enabled nothing serves the control API, and one line on
// standard error says so: "zorvane: control API off: nothing answers on
// 127.0.0.1:{port} (start with --api-enabled)".
//
// Exit codes: 0 after that shutdown; 1 when an option is invalid (a "*" in
// --cors-origin: "zorvane: invalid --cors-origin '{value}': \"*\" is not an
// origin: list the browser origins allowed to read the answers"), or the
// orchestrator cannot be built or started or the control API cannot listen
// (one line on standard error, "zorvane: ..."; nothing is left running).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace zorvane::agent {

struct AgentOptions {
  bool api_enabled = false;
  uint16_t api_port = 7333;
  std::optional<std::string> data_dir;
  std::optional<std::string> cache_dir;
  // Comma-separated browser origins; absent keeps the web view's own origin.
  std::optional<std::string> cors_origins;
  std::optional<std::string> api_key;
  std::optional<std::string> reconcile_interval;
  // A directory holding the offline example (example.h).
  std::optional<std::string> example_dir;
};

// Runs until the first SIGINT or SIGTERM; the exit code. `executor` is the
// runtime's (the orchestrator and the servers run their tasks on it).
boost::asio::awaitable<int> run_agent(AgentOptions options, boost::asio::any_io_executor executor);

}  // namespace zorvane::agent
