// The agent executable: `zorvane run --api-enabled --api-port 7333`.
//
// Parses its arguments, installs the log subscriber, starts the runtime and
// runs the agent's main job (agent.h) until SIGINT or SIGTERM. The access key
// may come from the environment variable ZORVANE_API_KEY instead of
// --api-key, which keeps it out of the process list.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "agent/agent.h"
#include "zorvane/log/log.h"
#include "zorvane/runtime/runtime.h"

namespace {

constexpr const char* kTarget = "zorvane::agent";
constexpr const char* kApiKeyVariable = "ZORVANE_API_KEY";

// Sets `slot` when the option was given.
void take(CLI::Option* option, const std::string& value, std::optional<std::string>& slot) {
  if (option->count() > 0) slot = value;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"zorvane: keeps local services running as a manifest describes them"};
  app.require_subcommand(1);
  auto* run = app.add_subcommand("run", "Run the orchestrator until interrupted");
  zorvane::agent::AgentOptions options;
  std::string log_level = "info";
  std::string data_dir, cache_dir, cors, key, interval, example;
  int port = 7333;
  run->add_flag("--api-enabled", options.api_enabled, "Serve the control API");
  run->add_option("--api-port", port, "Port of the control API on 127.0.0.1")->check(CLI::Range(1, 65535));
  auto* data_opt = run->add_option("--data-dir", data_dir, "Data directory (history, markers, logs)");
  auto* cache_opt = run->add_option("--cache-dir", cache_dir, "Cache directory (downloaded archives)");
  auto* cors_opt = run->add_option("--cors-origin", cors, "Comma-separated browser origins allowed to read answers");
  auto* key_opt = run->add_option("--api-key", key, std::string("Access key every request must carry (or set ") +
                                                        kApiKeyVariable + ")");
  auto* interval_opt = run->add_option("--reconcile-interval", interval, "Time between reconciliation passes");
  auto* example_opt = run->add_option("--example", example, "Directory of the offline example to serve and load");
  run->add_option("--log-level", log_level, "trace, debug, info, warn or error");
  CLI11_PARSE(app, argc, argv);

  options.api_port = static_cast<uint16_t>(port);
  take(data_opt, data_dir, options.data_dir);
  take(cache_opt, cache_dir, options.cache_dir);
  take(cors_opt, cors, options.cors_origins);
  take(key_opt, key, options.api_key);
  take(interval_opt, interval, options.reconcile_interval);
  take(example_opt, example, options.example_dir);
  if (!options.api_key) {
    if (const char* from_env = std::getenv(kApiKeyVariable); from_env != nullptr && *from_env != '\0') {
      options.api_key = std::string(from_env);
    }
  }

  zorvane::log::Level level = zorvane::log::Level::Info;
  if (!zorvane::log::parse_level(log_level, level)) {
    std::fprintf(stderr, "invalid --log-level '%s'\n", log_level.c_str());
    return 2;
  }
  zorvane::log::install_stderr_subscriber(level);

  zorvane::runtime::Runtime runtime;
  runtime.start();
  const int code = runtime.block_on(zorvane::agent::run_agent(options, runtime.executor()));
  runtime.stop();
  runtime.join();
  if (code == 0) zorvane::log::info(kTarget, "Agent stopped");
  return code;
}
