// What the shell needs of the orchestrator library to run it inside its own
// process ("embedded" mode): create the orchestrator from its default
// settings, start and stop it, and serve the control API for it.
//
// The real factory wraps Orchestrator::new/start/stop and the control API
// server; tests use a scripted one (tests/support/desktop/fakes.h).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <string>

#include "zorvane/result.h"
#include "zorvane/runtime/cancel_token.h"

namespace zorvane::desktop {

// The shared handle to the embedded orchestrator.
class EmbeddedOrchestrator {
 public:
  virtual ~EmbeddedOrchestrator() = default;
  virtual boost::asio::awaitable<Result<void>> start() = 0;
  // Stops the loops and every running service.
  virtual boost::asio::awaitable<Result<void>> stop() = 0;
};

// A control API server whose listener is bound.
class BoundApiServer {
 public:
  virtual ~BoundApiServer() = default;
  // Serves until `shutdown` is cancelled, then stops accepting and returns
  // (a graceful stop); an error when serving fails.
  virtual boost::asio::awaitable<Result<void>> serve(runtime::CancelToken shutdown) = 0;
};

class OrchestratorFactory {
 public:
  virtual ~OrchestratorFactory() = default;
  // Orchestrator::new with the default settings.
  virtual boost::asio::awaitable<Result<std::shared_ptr<EmbeddedOrchestrator>>> create() = 0;
  // Binds the control API server for `orchestrator` on address:port (the
  // key, origin list and tracing at their defaults). Returns once the
  // listener is bound, or with the bind failure.
  virtual boost::asio::awaitable<Result<std::unique_ptr<BoundApiServer>>> bind_api(
      std::shared_ptr<EmbeddedOrchestrator> orchestrator, std::string address, std::uint16_t port) = 0;
};

}  // namespace zorvane::desktop
