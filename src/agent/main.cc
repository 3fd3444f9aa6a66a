// The agent executable: `zorvane run --api-enabled --api-port 7333`.
//
// Parses its arguments, installs the log subscriber, starts the runtime and
// runs the agent's main job (agent.h) until SIGINT or SIGTERM. The access key
// may come from the environment variable ZORVANE_API_KEY instead of
// --api-key, which keeps it out of the process list.
//
// Exit codes: those of agent.h, and 0 after --help or --version. Every usage
// error (no subcommand or an unknown one, an unknown option, a value out of
// range, an unknown --log-level) prints what is wrong and a pointer to
// --help on standard error and exits with kUsageError (2).
#include <CLI/CLI.hpp>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "agent/agent.h"
#include "agent/log_targets.h"
#include "zorvane/log/log.h"
#include "zorvane/orchestrator/orchestrator_config.h"
#include "zorvane/orchestrator/pipeline.h"
#include "zorvane/runtime/runtime.h"

namespace {

constexpr const char* kApiKeyVariable = "ZORVANE_API_KEY";
constexpr int kUsageError = 2;

// Sets `slot` when the option was given.
void take(CLI::Option* option, const std::string& value, std::optional<std::string>& slot) {
  if (option->count() > 0) slot = value;
}

// The first word that is not an option names the subcommand; the top level
// has flags only, so no option value comes before it. Empty when it is one
// of ours or there is none (CLI11 then says that one is required).
std::string unknown_subcommand(int argc, char** argv, const CLI::App& app) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view word = argv[i];
    if (word.empty() || word.front() == '-') continue;
    for (const CLI::App* sub : app.get_subcommands({})) {
      if (sub->check_name(std::string(word))) return {};
    }
    return std::string(word);
  }
  return {};
}

int usage_error(std::string_view message) {
  std::fprintf(stderr, "zorvane: %.*s\nRun with --help for more information.\n", static_cast<int>(message.size()),
               message.data());
  return kUsageError;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"zorvane: keeps local services running as a manifest describes them"};
  app.set_version_flag("--version", std::string("zorvane ") + zorvane::orchestrator::kOrchestratorVersion);
  app.require_subcommand(1);
  auto* run = app.add_subcommand("run", "Run the orchestrator until interrupted");
  const zorvane::orchestrator::OrchestratorConfig defaults = zorvane::orchestrator::OrchestratorConfig::defaults();
  zorvane::agent::AgentOptions options;
  std::string log_level = "info";
  std::string data_dir, cache_dir, cors, key, interval, example;
  int port = 7333;
  std::size_t threads = zorvane::runtime::kDefaultThreads;
  run->add_flag("--api-enabled", options.api_enabled, "Serve the control API (without it nothing answers on the port)");
  run->add_option("--api-port", port, "Port of the control API on 127.0.0.1")
      ->check(CLI::Range(1, 65535))
      ->capture_default_str();
  auto* data_opt = run->add_option("--data-dir", data_dir, "Data directory (history, markers, logs)")
                       ->default_str(defaults.data_dir.string());
  auto* cache_opt = run->add_option("--cache-dir", cache_dir, "Cache directory (downloaded archives)")
                        ->default_str(defaults.cache_dir.string());
  auto* cors_opt = run->add_option("--cors-origin", cors, "Comma-separated browser origins allowed to read answers");
  auto* key_opt = run->add_option("--api-key", key, std::string("Access key every request must carry (or set ") +
                                                        kApiKeyVariable + ")");
  auto* interval_opt = run->add_option("--reconcile-interval", interval, "Time between reconciliation passes")
                           ->default_str(defaults.reconcile_interval);
  auto* example_opt = run->add_option("--example", example, "Directory of the offline example to serve and load");
  run->add_option("--log-level", log_level, "trace, debug, info, warn or error")->capture_default_str();
  run->add_option("--threads", threads, "Threads of the runtime (as many again serve the network connections)")
      ->check(CLI::Range(1, 256))
      ->capture_default_str();

  if (const std::string unknown = unknown_subcommand(argc, argv, app); !unknown.empty()) {
    return usage_error("unknown subcommand '" + unknown + "' (the subcommand is run)");
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    return usage_error(e.what());
  }

  zorvane::log::Level level = zorvane::log::Level::Info;
  if (!zorvane::log::parse_level(log_level, level)) {
    return usage_error("invalid --log-level '" + log_level + "' (trace, debug, info, warn or error)");
  }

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
  zorvane::log::install_stderr_subscriber(level);

  zorvane::runtime::Runtime runtime(threads);
  runtime.start();
  const int code = runtime.block_on(zorvane::agent::run_agent(options, runtime.executor()));
  runtime.stop();
  runtime.join();
  // Every thread that ran a transfer ends here, before the exit handlers:
  // the TLS library releases what it keeps per thread (error queue, random
  // generators) when a thread ends, and its own handler at exit would cut
  // that off for the blocking pool's threads still alive then.
  zorvane::runtime::blocking_pool().end_threads();
  if (code == 0) zorvane::log::info(zorvane::agent::kAgentTarget, "Agent stopped");
  return code;
}
