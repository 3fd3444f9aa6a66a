/*
 * Runs an API server on its own runtime for a test. The constructor starts the runtime, binds,
 * then spawns the serving task; stopping cancels a token that task waits on and joins it.
 */
#include "support/api_server.h"

#include "support/run_async.h"

namespace zorvane::testing {
namespace {

boost::asio::awaitable<void> signal_of(runtime::CancelToken token) { (void)co_await token.async_wait(); }

}  // namespace

api::ApiServerConfig test_api_config() {
  api::ApiServerConfig config;
  config.bind_port = 0;
  return config;
}

ApiServerHarness::ApiServerHarness(api::ApiServerConfig config, api::Router router, api::ApiLimits limits)
    : server_(std::make_unique<api::ApiServer>(std::move(config), std::move(router), limits)) {
  rt_.start();
  // After a failed bind no task is spawned, so serving_ stays invalid and stop has nothing to
  // cancel or join.
  if (auto bound = server_->bind(rt_.executor()); !bound) {
    bind_error_ = std::move(bound).error();
    return;
  }
  port_ = server_->port();
  auto serve = [](api::ApiServer& server, runtime::CancelToken stop,
                  std::optional<ZorvaneError>& error) -> boost::asio::awaitable<bool> {
    auto result = co_await server.serve_with_shutdown(signal_of(stop));
    if (!result) error = std::move(result).error();
    co_return result.ok();
  };
  serving_ = runtime::spawn(rt_, serve(*server_, stop_signal_, serve_error_));
}

ApiServerHarness::~ApiServerHarness() { (void)stop(); }

Result<void> ApiServerHarness::stop() {
  if (!stopped_ && serving_.valid()) {
    stopped_ = true;
    stop_signal_.cancel();
    const auto task = serving_;
    auto join = [](runtime::TaskHandle<bool> t) -> boost::asio::awaitable<void> { (void)co_await t.join(); };
    run_async(rt_, join(task));
  }
  // Read after the join, when the task can no longer write it; a repeated stop skips the join and
  // returns the same result.
  if (serve_error_) return *serve_error_;
  return ok();
}

}  // namespace zorvane::testing
