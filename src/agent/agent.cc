#include "agent/agent.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>
#include <string_view>
#include <utility>

#include "agent/example.h"
#include "agent/log_targets.h"
#include "zorvane/api/openapi/docs_routes.h"
#include "zorvane/api/routes.h"
#include "zorvane/api/server.h"
#include "zorvane/log/log.h"
#include "zorvane/orchestrator/orchestrator.h"
#include "zorvane/reconciler/controller/open_files.h"
#include "zorvane/runtime/cancel_token.h"
#include "zorvane/runtime/task_handle.h"

namespace zorvane::agent {
namespace {

// Why a "*" entry of --cors-origin is refused; the agent has no setting for
// any origin (without the option only the desktop web view's is allowed).
constexpr const char* kStarOriginRefused =
    "\"*\" is not an origin: list the browser origins allowed to read the answers";

// The one line a failed start leaves on standard error.
void fail(std::string_view what, const ZorvaneError& error) {
  std::fprintf(stderr, "zorvane: %.*s: %s\n", static_cast<int>(what.size()), what.data(), error.to_string().c_str());
}

orchestrator::OrchestratorConfig orchestrator_config(const AgentOptions& options) {
  orchestrator::OrchestratorConfig config = orchestrator::OrchestratorConfig::defaults();
  if (options.data_dir) config.data_dir = *options.data_dir;
  if (options.cache_dir) config.cache_dir = *options.cache_dir;
  if (options.reconcile_interval) config.reconcile_interval = *options.reconcile_interval;
  return config;
}

api::ApiServerConfig api_config(const AgentOptions& options) {
  api::ApiServerConfig config;
  config.bind_port = options.api_port;
  config.api_key = options.api_key;
  if (options.cors_origins) config.cors_origins = options.cors_origins;
  return config;
}

boost::asio::awaitable<void> signal_of(runtime::CancelToken token) { (void)co_await token.async_wait(); }

boost::asio::awaitable<bool> serve(std::shared_ptr<api::ApiServer> server, runtime::CancelToken stop) {
  Result<void> served = co_await server->serve_with_shutdown(signal_of(std::move(stop)));
  if (!served) log::error(kAgentTarget, "API server error", {{"error", served.error().to_string()}});
  co_return served.ok();
}

boost::asio::awaitable<void> stop_orchestrator(orchestrator::Orchestrator& orchestrator) {
  Result<void> stopped = co_await orchestrator.stop();
  if (!stopped) log::error(kAgentTarget, "Failed to stop the orchestrator", {{"error", stopped.error().to_string()}});
}

// The archive server of the example ends before the runtime does: a server
// task still waiting for its connections when the runtime stops would never
// resume, and it and its kept files would stay behind unreleased. A download
// still in progress after the limit is cut off.
boost::asio::awaitable<void> stop_example_archives(reconciler::StaticServerHandle& archives) {
  constexpr std::chrono::seconds kLimit{5};
  archives.shutdown.send();
  const runtime::JoinResult<void> joined = co_await archives.task.join(kLimit);
  if (joined.status == runtime::JoinStatus::NotFinished) {
    log::warn(kAgentTarget, "The example's archive server did not shut down in time");
    archives.task.abort();
    (void)co_await archives.task.join(kLimit);
  }
}

}  // namespace

boost::asio::awaitable<int> run_agent(AgentOptions options, boost::asio::any_io_executor executor) {
  // In place first, so that a signal during the start is not lost.
  boost::asio::signal_set signals(executor, SIGINT, SIGTERM);

  // The options are checked before anything is built: a bad one is named as
  // the user wrote it, not reported as a failure of what it would have fed.
  if (options.cors_origins && !api::parse_cors_origins(*options.cors_origins).ok()) {
    std::fprintf(stderr, "zorvane: invalid --cors-origin '%s': %s\n", options.cors_origins->c_str(),
                 kStarOriginRefused);
    co_return 1;
  }

  // Before anything is opened or launched: every service then counts against
  // the raised limit, and no child is made before the launcher knows the
  // limit to give back to children. The line says how many services fit.
  reconciler::raise_open_file_limit_for_services(kAgentTarget);

  auto built = co_await orchestrator::Orchestrator::with_config(orchestrator_config(options), executor);
  if (!built) {
    fail("cannot create the orchestrator", built.error());
    co_return 1;
  }
  std::shared_ptr<orchestrator::Orchestrator> orchestrator = std::move(built).value();

  // Bound before anything starts, so a port in use leaves nothing running.
  std::shared_ptr<api::ApiServer> server;
  if (options.api_enabled) {
    api::ApiServerConfig config = api_config(options);
    server = std::make_shared<api::ApiServer>(config, api::create_router(orchestrator, api::documentation_routes()));
    if (Result<void> bound = server->bind(executor); !bound) {
      fail("control API cannot listen on " + config.bind_address(), bound.error());
      co_return 1;
    }
  }

  std::optional<reconciler::StaticServerHandle> archives;
  if (options.example_dir) {
    auto served = serve_example_archives(executor, *options.example_dir);
    if (!served) {
      fail("cannot serve the example's archives", served.error());
      co_return 1;
    }
    archives = std::move(served).value();
    Result<void> loaded = co_await load_example_on_first_start(*orchestrator, *options.example_dir);
    if (!loaded) {
      fail("cannot apply the example manifest", loaded.error());
      co_await stop_example_archives(*archives);
      co_return 1;
    }
  }

  if (Result<void> started = co_await orchestrator->start(); !started) {
    fail("cannot start the orchestrator", started.error());
    co_await stop_orchestrator(*orchestrator);
    if (archives) co_await stop_example_archives(*archives);
    co_return 1;
  }

  runtime::CancelToken api_stop;
  runtime::TaskHandle<bool> serving;
  if (server) serving = runtime::spawn(executor, serve(server, api_stop));
  if (!server) {
    // Nothing else tells a user why the port stays silent.
    std::fprintf(stderr, "zorvane: control API off: nothing answers on 127.0.0.1:%u (start with --api-enabled)\n",
                 static_cast<unsigned>(options.api_port));
  }
  log::info(kAgentTarget, "Agent started", {{"api_enabled", options.api_enabled}, {"api_port", options.api_port}});

  auto [ec, sig] = co_await signals.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  if (ec) log::error(kAgentTarget, "Signal wait failed", {{"error", ec.message()}});
  log::info(kAgentTarget, "Shutting down", {{"signal", sig}});

  // The API goes first, so no request starts a service behind the stop.
  if (server) {
    api_stop.cancel();
    (void)co_await serving.join();
  }
  co_await stop_orchestrator(*orchestrator);
  if (archives) co_await stop_example_archives(*archives);
  co_return 0;
}

}  // namespace zorvane::agent
