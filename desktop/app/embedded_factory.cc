/*
 * Fits the library's orchestrator and API server to the interfaces the shell works with, by
 * wrapping each in a small forwarding class. The factory's create() builds and wraps the
 * orchestrator; bind_api() unwraps it again to build the routes, binds the socket and returns a
 * server that is not serving yet. The caller then runs serve(), which lasts until its token is
 * cancelled or the server ends by itself.
 */
#include "desktop/app/embedded_factory.h"

#include "zorvane/api/routes.h"
#include "zorvane/api/server.h"
#include "zorvane/orchestrator/orchestrator.h"

namespace zorvane::desktop::app {
namespace {

class LibraryOrchestrator final : public EmbeddedOrchestrator {
 public:
  explicit LibraryOrchestrator(std::shared_ptr<orchestrator::Orchestrator> orchestrator)
      : orchestrator_(std::move(orchestrator)) {}

  boost::asio::awaitable<Result<void>> start() override { co_return co_await orchestrator_->start(); }
  boost::asio::awaitable<Result<void>> stop() override { co_return co_await orchestrator_->stop(); }

  // Gives bind_api the library's own object back, since the route table is built on that and not
  // on the shell's interface.
  const std::shared_ptr<orchestrator::Orchestrator>& library() const { return orchestrator_; }

 private:
  std::shared_ptr<orchestrator::Orchestrator> orchestrator_;
};

// Turns a token into the awaitable that serve_with_shutdown expects; what the wait returns is
// dropped. The token is taken by value so that the coroutine's frame holds it while suspended.
boost::asio::awaitable<void> until_cancelled(runtime::CancelToken token) { (void)co_await token.async_wait(); }

class LibraryApiServer final : public BoundApiServer {
 public:
  explicit LibraryApiServer(std::unique_ptr<api::ApiServer> server) : server_(std::move(server)) {}

  boost::asio::awaitable<Result<void>> serve(runtime::CancelToken shutdown) override {
    co_return co_await server_->serve_with_shutdown(until_cancelled(std::move(shutdown)));
  }

 private:
  std::unique_ptr<api::ApiServer> server_;
};

}  // namespace

boost::asio::awaitable<Result<std::shared_ptr<EmbeddedOrchestrator>>> LibraryOrchestratorFactory::create() {
  Result<std::shared_ptr<orchestrator::Orchestrator>> created = co_await orchestrator::Orchestrator::create(executor_);
  if (!created) co_return std::move(created).error();
  co_return std::shared_ptr<EmbeddedOrchestrator>(std::make_shared<LibraryOrchestrator>(std::move(created).value()));
}

boost::asio::awaitable<Result<std::unique_ptr<BoundApiServer>>> LibraryOrchestratorFactory::bind_api(
    std::shared_ptr<EmbeddedOrchestrator> orchestrator, std::string address, std::uint16_t port) {
  // The cast gives null both for an empty pointer and for another implementation of the interface,
  // so either one ends in a state error before a server is built.
  auto* library = dynamic_cast<LibraryOrchestrator*>(orchestrator.get());
  if (library == nullptr) co_return ZorvaneError::state("the control API needs the library's orchestrator");
  api::ApiServerConfig config;  // no key; the web view's origin; tracing on
  config.bind_ip = std::move(address);
  config.bind_port = port;
  auto server = std::make_unique<api::ApiServer>(config, api::create_router(library->library()));
  // Binding here rather than in serve() makes a port that is already taken fail this call, while
  // the caller can still react to it.
  if (Result<void> bound = server->bind(executor_); !bound) co_return std::move(bound).error();
  co_return std::unique_ptr<BoundApiServer>(std::make_unique<LibraryApiServer>(std::move(server)));
}

}  // namespace zorvane::desktop::app
