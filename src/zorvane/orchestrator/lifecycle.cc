#include "zorvane/orchestrator/orchestrator.h"
#include "zorvane/orchestrator/orchestrator_shared.h"

namespace zorvane::orchestrator {

boost::asio::awaitable<Result<void>> Orchestrator::start() { co_return Result<void>{}; }
boost::asio::awaitable<Result<void>> Orchestrator::stop() { co_return Result<void>{}; }

boost::asio::awaitable<Result<void>> Orchestrator::restart() {
  Result<void> stopped = co_await stop();
  if (!stopped) co_return stopped;
  Result<void> started = co_await start();
  co_return started;
}

boost::asio::awaitable<OrchestratorStatus> Orchestrator::get_status() { co_return OrchestratorStatus{}; }

boost::asio::awaitable<void> Orchestrator::restore_once() { co_return; }
boost::asio::awaitable<void> Orchestrator::spawn_loops() { co_return; }

}  // namespace zorvane::orchestrator
