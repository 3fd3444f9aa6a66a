// ApiServer: the control API as a running HTTP service on the HTTP core.
//
// It wraps a finished Router (the route table) in the layer stack of
// layers.h, binds one listener on the configured address (plain HTTP; one
// address, one attempt), serves each connection on a task of its own and
// stops gracefully when its stop signal completes: accepting stops, idle
// keep-alive connections close at once, requests in progress finish and their
// connections close, and serving returns once every connection is gone.
//
// Users: the agent executable and the desktop shell's embedded mode. Log
// target "zorvane::api::server": INFO "Starting Zorvane API server on {address}
// (IPv4/IPv6 with graceful shutdown)" once listening, WARN "API server shut
// down gracefully" at the end. A bind failure is returned, not logged.
//
//   ApiServer server(config, std::move(router));
//   Result<void> r = co_await server.serve_with_shutdown(stop.async_wait());
//
// One ApiServer serves at most once. Not copyable; its members are called
// from one task at a time.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <memory>

#include "zorvane/api/api_config.h"
#include "zorvane/api/layers.h"
#include "zorvane/api/router.h"
#include "zorvane/http/server.h"
#include "zorvane/result.h"

namespace zorvane::api {

class ApiServer {
 public:
  ApiServer(ApiServerConfig config, Router router, ApiLimits limits = {});
  ApiServer(const ApiServer&) = delete;
  ApiServer& operator=(const ApiServer&) = delete;

  // The router wrapped in its layers; `port` is the one the Host check
  // accepts. Fails with a config error when the origin list holds "*". Does
  // no input or output.
  Result<std::shared_ptr<const LayerStack>> create_app(uint16_t port) const;

  // Builds the app and binds the listener (port 0 picks a free one). The
  // error text is the operating system's (for example for a port in use).
  // serve_with_shutdown binds by itself when this was not called.
  Result<void> bind(const boost::asio::any_io_executor& executor);
  // The bound port (0 before bind).
  uint16_t port() const;

  // Serves until `signal` completes, then shuts down gracefully and returns
  // success; or returns the bind error at once. The awaiting coroutine's
  // cancellation counts as the signal.
  boost::asio::awaitable<Result<void>> serve_with_shutdown(boost::asio::awaitable<void> signal);

 private:
  ApiServerConfig config_;
  ApiLimits limits_;
  std::shared_ptr<const Router> router_;
  std::shared_ptr<http::Server> server_;
  bool served_ = false;
};

}  // namespace zorvane::api
