// A control API server serving on a loopback port for the length of a test:
// built from settings and a route table, bound to a free port, stopped (and
// its serving coroutine's result taken) by stop() or the destructor.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "zorvane/api/server.h"
#include "zorvane/result.h"
#include "zorvane/runtime/cancel_token.h"
#include "zorvane/runtime/runtime.h"
#include "zorvane/runtime/task_handle.h"

namespace zorvane::testing {

class ApiServerHarness {
 public:
  // Binds on 127.0.0.1 at the config's port (0, the default here, picks one)
  // and starts serving; a bind failure is kept in bind_error().
  ApiServerHarness(api::ApiServerConfig config, api::Router router, api::ApiLimits limits = {});
  ~ApiServerHarness();
  ApiServerHarness(const ApiServerHarness&) = delete;
  ApiServerHarness& operator=(const ApiServerHarness&) = delete;

  uint16_t port() const { return port_; }
  const std::optional<ZorvaneError>& bind_error() const { return bind_error_; }
  runtime::Runtime& runtime() { return rt_; }

  // Sends the stop signal and waits (hang-guarded) for serving to end.
  Result<void> stop();

 private:
  runtime::Runtime rt_{4};
  std::unique_ptr<api::ApiServer> server_;
  runtime::CancelToken stop_signal_;
  runtime::TaskHandle<bool> serving_;
  std::optional<ZorvaneError> serve_error_;
  std::optional<ZorvaneError> bind_error_;
  uint16_t port_ = 0;
  bool stopped_ = false;
};

// Settings for tests: a free port chosen at bind, everything else default.
api::ApiServerConfig test_api_config();

}  // namespace zorvane::testing
