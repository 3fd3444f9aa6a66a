// A route table for tests of the control API's framework: every path and
// method of the real table, each answered by a stub that names itself
// ("GET /api/services/:name name=web"), the probe routes over a given
// source, the JSON body readers on the three manifest-setting routes, and a
// test-only slow route.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <mutex>

#include "zorvane/api/handlers/probes.h"
#include "zorvane/api/router.h"
#include "zorvane/runtime/cancel_token.h"

namespace zorvane::testing {

// A probe source whose answers the test sets.
class FakeProbeSource final : public api::ProbeSource {
 public:
  std::atomic<bool> orchestrator{true};
  std::atomic<bool> reconciler{true};
  void set_last_pass(std::optional<Timestamp> t) {
    std::lock_guard lock(mu_);
    last_ = t;
  }

  boost::asio::awaitable<bool> orchestrator_running() override { co_return orchestrator.load(); }
  bool reconciler_running() override { return reconciler.load(); }
  boost::asio::awaitable<std::optional<Timestamp>> last_reconciliation_at() override {
    std::optional<Timestamp> t;
    {
      std::lock_guard lock(mu_);
      t = last_;
    }
    co_return t;
  }

 private:
  std::mutex mu_;
  std::optional<Timestamp> last_;
};

// What the slow route does: counts a start, waits until the test cancels
// `release`, then counts one finished run and answers "slow done".
struct SlowWork {
  runtime::CancelToken release;
  // What the route may take beyond the request time-out (Router::add).
  std::chrono::milliseconds extra_time{0};
  std::atomic<int> started{0};
  std::atomic<int> finished{0};
};

// POST /test/slow runs `slow` (when given).
api::Router framework_test_routes(std::shared_ptr<api::ProbeSource> probes, std::shared_ptr<SlowWork> slow = nullptr);

}  // namespace zorvane::testing
