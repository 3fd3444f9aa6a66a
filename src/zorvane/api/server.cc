#include "zorvane/api/server.h"

#include <boost/asio/this_coro.hpp>

#include <exception>

#include "zorvane/api/layers.h"
#include "zorvane/api/log_targets.h"
#include "zorvane/log/log.h"

namespace zorvane::api {
namespace {

// The layer stack as the HTTP core's handler. The body limit is the core's
// per-request read limit. The stack is set once, after the listener is bound
// (the Host check needs the port) and before it serves. The stack is safe
// from any thread and a connection's requests come one after the other, so
// connections need no strand.
class AppHandler final : public http::Handler {
 public:
  explicit AppHandler(uint64_t body_limit) : body_limit_(body_limit) {}
  void set_stack(std::shared_ptr<const LayerStack> stack) { stack_ = std::move(stack); }
  uint64_t body_limit(const http::Request&) const override { return body_limit_; }
  bool needs_strand() const override { return false; }
  std::optional<http::Response> answer_now(http::Request& request) override { return stack_->answer_now(request); }
  boost::asio::awaitable<http::Response> handle(http::Request& request) override { return stack_->answer(request); }
  void refused(const http::Request& head, http::Response& answer) const override {
    stack_->add_answer_fields(head, answer);
  }

 private:
  std::shared_ptr<const LayerStack> stack_;
  uint64_t body_limit_;
};

// Closes the listener and waits for the connections when the serving
// coroutine ends, however it ends.
boost::asio::awaitable<void> drain(http::Server& server) {
  server.shutdown();
  co_await server.wait();
}

}  // namespace

ApiServer::ApiServer(ApiServerConfig config, Router router, ApiLimits limits)
    : config_(std::move(config)), limits_(limits), router_(std::make_shared<const Router>(std::move(router))) {}

Result<std::shared_ptr<const LayerStack>> ApiServer::create_app(uint16_t port) const {
  LayerSettings settings;
  settings.port = port;
  if (config_.cors_origins) {
    auto list = parse_cors_origins(*config_.cors_origins);
    if (!list) return std::move(list).error();
    settings.origins.allowed = std::move(list).value();
  }
  settings.api_key = config_.api_key;
  settings.tracing = config_.enable_tracing;
  settings.request_timeout = limits_.request_timeout;
  return std::make_shared<const LayerStack>(std::move(settings), router_);
}

Result<void> ApiServer::bind(const boost::asio::any_io_executor& executor) {
  if (server_) return ok();
  // The Host check needs the port before the stack exists; with port 0 the
  // listener picks it, so the stack is built after and set before serving.
  auto handler = std::make_shared<AppHandler>(limits_.body_limit);
  // The request time-out covers the body: one that has not come within it
  // is answered 408 by the core (with the stack's CORS fields, as every
  // answer), and the handler gets what time is left.
  http::ServerOptions options;
  options.body_timeout = limits_.request_timeout;
  auto server = http::Server::bind(executor, config_.bind_ip, config_.bind_port, handler, options);
  if (!server) return std::move(server).error();
  auto app = create_app(server.value()->port());
  if (!app) {
    server.value()->shutdown();
    return std::move(app).error();
  }
  handler->set_stack(std::move(app).value());
  server_ = std::move(server).value();
  return ok();
}

uint16_t ApiServer::port() const { return server_ ? server_->port() : 0; }

boost::asio::awaitable<Result<void>> ApiServer::serve_with_shutdown(boost::asio::awaitable<void> signal) {
  if (served_) co_return ZorvaneError::api("API server has already served");
  served_ = true;
  if (!server_) {
    const auto executor = co_await boost::asio::this_coro::executor;
    auto bound = bind(executor);
    if (!bound) co_return bound;
  }
  log::info(kServerTarget, "Starting Zorvane API server on " + config_.bind_address() +
                         " (IPv4/IPv6 with graceful shutdown)");
  server_->start();
  std::exception_ptr failure;
  try {
    co_await std::move(signal);
  } catch (...) {
    // Cancellation of the serving coroutine (or a failing signal) ends
    // serving like the signal would.
    failure = std::current_exception();
  }
  co_await drain(*server_);
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      co_return ZorvaneError::api(std::string("API server stopped: ") + e.what());
    } catch (...) {
      co_return ZorvaneError::api("API server stopped");
    }
  }
  log::warn(kServerTarget, "API server shut down gracefully");
  co_return ok();
}

}  // namespace zorvane::api
