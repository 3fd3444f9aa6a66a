// The orchestrator's two background loops beside the reconciliation loop
// (log target "zorvane::orchestrator::lifecycle"):
//
// - the manifest auto-refresh loop reloads the newest stored manifest from
//   its recorded source every period; after n consecutive failed iterations
//   each iteration first waits refresh_backoff(period, n);
// - the LAN address watch loop reads the LAN address every period and, when
//   it differs from the last reading (the first reading always differs),
//   applies the newest stored manifest again, so its templates see the new
//   address; a pass that runs does not hold the watch up (the reconciler
//   takes the manifest when the pass ends).
//
// Both tick on a PeriodicTimer in burst mode: the first iteration one period
// after the loop began, ticks missed during a long iteration delivered at
// once. Cancellation of the loop token is seen only while a loop waits; an
// iteration in progress runs to its end.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>

#include "zorvane/runtime/cancel_token.h"

namespace zorvane::orchestrator {

class Orchestrator;

// min(period × 2^failures, 3600 s), without overflow: a product too large to
// hold counts as more than the cap.
std::chrono::nanoseconds refresh_backoff(std::chrono::nanoseconds period, std::uint32_t failures);

struct OrchestratorLoops {
  static boost::asio::awaitable<void> refresh_loop(std::shared_ptr<Orchestrator> self, runtime::CancelToken token,
                                                   std::chrono::nanoseconds period);
  static boost::asio::awaitable<void> watch_loop(std::shared_ptr<Orchestrator> self, runtime::CancelToken token,
                                                 std::chrono::nanoseconds period);
  // One iteration each (the refresh one false when cancelled in its back-off).
  static boost::asio::awaitable<bool> refresh_once(Orchestrator& self, const runtime::CancelToken& token,
                                                   std::chrono::nanoseconds period);
  static boost::asio::awaitable<void> watch_once(Orchestrator& self);
};

}  // namespace zorvane::orchestrator
