// The shell's embedded orchestrator over the library: Orchestrator::create
// (the default settings), start and stop, and the control API server with
// the full route table, bound before the shell reports it ready.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include "desktop/core/embedded_orchestrator.h"

namespace zorvane::desktop::app {

class LibraryOrchestratorFactory final : public OrchestratorFactory {
 public:
  explicit LibraryOrchestratorFactory(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}

  boost::asio::awaitable<Result<std::shared_ptr<EmbeddedOrchestrator>>> create() override;
  boost::asio::awaitable<Result<std::unique_ptr<BoundApiServer>>> bind_api(
      std::shared_ptr<EmbeddedOrchestrator> orchestrator, std::string address, std::uint16_t port) override;

 private:
  boost::asio::any_io_executor executor_;
};

}  // namespace zorvane::desktop::app
