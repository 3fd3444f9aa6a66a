/*
 * Drives two periodic background tasks of the orchestrator, one refreshing its manifest and one
 * applying the stored manifest again when the LAN address changes. Each loop wraps its
 * single-iteration function in a callable and hands it to one shared ticking coroutine, which owns
 * the timer and ends on cancellation or when an iteration returns false. What must outlast an
 * iteration, the failure count and the last address, lives in the orchestrator's shared state,
 * each behind its own async mutex. Neither mutex is held while a manifest is refreshed or handed
 * over.
 */
#include "zorvane/orchestrator/loops.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <functional>
#include <limits>

#include "zorvane/log/log.h"
#include "zorvane/orchestrator/history_store.h"
#include "zorvane/orchestrator/log_targets.h"
#include "zorvane/orchestrator/orchestrator.h"
#include "zorvane/orchestrator/orchestrator_shared.h"
#include "zorvane/runtime/periodic_timer.h"
#include "zorvane/runtime/saturating_time.h"
#include "zorvane/runtime/sleep.h"

namespace zorvane::orchestrator {
using manifest::Manifest;

namespace asio = boost::asio;

namespace {

// Truncates toward zero, so 1.9 s is logged as 1.
long long whole_seconds(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

// The debug form of an optional text: None, or Some("text").
std::string optional_debug(const std::optional<std::string>& text) {
  return text ? fmt::format("Some(\"{}\")", *text) : std::string("None");
}

// Waits for the next tick or the token; false when the loop is to end. The
// first tick of a fresh timer is due at once and consumed before the loop.
asio::awaitable<bool> next_tick(runtime::PeriodicTimer& timer, const runtime::CancelToken& token) {
  using namespace asio::experimental::awaitable_operators;
  // Tested before the race below, since a tick that is already due could otherwise win against a
  // cancelled token and start one more iteration.
  if (token.is_cancelled()) co_return false;
  auto woke = co_await (token.async_wait() || timer.tick());
  if (woke.index() == 0) co_return false;
  // A tick that yields false ends the loop just as a cancellation does.
  co_return static_cast<bool>(std::get<1>(woke));
}

// The ticking both loops share: the first tick (due at once) consumed, then
// one iteration per tick until the token is cancelled (`shutdown_text`) or
// an iteration says to end; `exit_text` last.
asio::awaitable<void> ticking(const runtime::CancelToken& token, std::chrono::nanoseconds period,
                              const std::function<asio::awaitable<bool>()>& iteration, const char* shutdown_text,
                              const char* exit_text) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  runtime::PeriodicTimer timer(executor, period, runtime::MissedTicks::Burst);
  (void)co_await timer.tick();
  while (true) {
    const bool ticked = co_await next_tick(timer, token);
    if (!ticked) {
      // Not reached when an iteration ends the loop itself; a refresh cancelled in its back-off
      // has logged its own line by then.
      log::info(kLifecycleTarget, shutdown_text);
      break;
    }
    const bool go_on = co_await iteration();
    if (!go_on) break;
  }
  log::info(kLifecycleTarget, exit_text);
}

}  // namespace

// With a period of 600 s, one failure gives 1200 s, two give 2400 s, and three would give 4800 s
// but are cut to the 3600 s cap.
std::chrono::nanoseconds refresh_backoff(std::chrono::nanoseconds period, std::uint32_t failures) {
  const std::chrono::nanoseconds cap = Orchestrator::kBackoffCap;
  if (period <= std::chrono::nanoseconds::zero()) return std::chrono::nanoseconds::zero();
  // A shift by 63 would not fit a positive signed 64-bit factor, so 62 is the largest exponent
  // that reaches the multiplication.
  if (failures >= 63) return cap;
  const std::chrono::nanoseconds product = runtime::mul(period, std::int64_t{1} << failures);
  return std::min(product, cap);
}

// Returns true after a failed refresh too, so the loop goes on and the raised count lengthens the
// next wait. False ends the loop.
asio::awaitable<bool> OrchestratorLoops::refresh_once(Orchestrator& self, const runtime::CancelToken& token,
                                                      std::chrono::nanoseconds period) {
  using namespace asio::experimental::awaitable_operators;
  Orchestrator::Shared& shared = *self.shared_;
  std::uint32_t failures = 0;
  {
    // Only a copy of the count leaves this block, so the mutex is free during a back-off that can
    // last an hour.
    auto guard = co_await shared.refresh_failures.mu.lock();
    if (!guard) co_return false;
    failures = shared.refresh_failures.value;
  }
  // The back-off comes on top of the tick. With a period of 600 s and a failure at 600 s, the next
  // tick comes at 1200 s and the next attempt at 2400 s.
  if (failures > 0) {
    const std::chrono::nanoseconds wait = refresh_backoff(period, failures);
    log::info(kLifecycleTarget, fmt::format("Manifest refresh backoff active: waiting {} seconds (failure count: {})",
                                   whole_seconds(wait), failures));
    auto woke = co_await (token.async_wait() || runtime::sleep_for(wait));
    if (woke.index() == 0 || !std::get<1>(woke)) {
      log::info(kLifecycleTarget, "Manifest refresh loop shutdown during backoff");
      co_return false;
    }
  }
  Result<Manifest> refreshed = co_await self.refresh_manifest();
  // The count is taken afresh under the lock, because the copy above is as old as the back-off and
  // the refresh.
  auto guard = co_await shared.refresh_failures.mu.lock();
  if (!guard) co_return false;
  std::uint32_t& count = shared.refresh_failures.value;
  if (!refreshed) {
    // Stops at the maximum, as wrapping to 0 would switch the back-off off.
    if (count < std::numeric_limits<std::uint32_t>::max()) ++count;
    log::warn(kLifecycleTarget, fmt::format("Manifest refresh failed (attempt {}): {}", count, refreshed.error().to_string()));
    co_return true;
  }
  if (count > 0) log::info(kLifecycleTarget, fmt::format("Manifest refresh recovered after {} failures", count));
  count = 0;
  log::debug(kLifecycleTarget, fmt::format("Manifest refreshed successfully: version {}", refreshed.value().version));
  co_return true;
}

asio::awaitable<void> OrchestratorLoops::refresh_loop(std::shared_ptr<Orchestrator> self, runtime::CancelToken token,
                                                      std::chrono::nanoseconds period) {
  // The callable refers to this coroutine's parameters and must itself outlive each iteration it
  // starts. Both hold because the ticking is awaited here, and the shared pointer keeps the
  // orchestrator alive meanwhile.
  const std::function<asio::awaitable<bool>()> iteration = [&]() -> asio::awaitable<bool> {
    const bool go_on = co_await refresh_once(*self, token, period);
    co_return go_on;
  };
  co_await ticking(token, period, iteration, "Manifest refresh loop shutdown signal received, exiting gracefully",
                   "Manifest refresh loop exited cleanly");
}

asio::awaitable<void> OrchestratorLoops::watch_once(Orchestrator& self) {
  Orchestrator::Shared& shared = *self.shared_;
  bool found = false;
  std::string reading = shared.lan_reading.read(shared.system_ref(), found);
  // A failed detection does not end the iteration: the reading is compared and recorded like any
  // other.
  if (!found) log::debug(kLifecycleTarget, "Failed to detect LAN IP, using 127.0.0.1");
  std::optional<Manifest> latest;
  {
    // Held across the store's read, so comparing and recording the address are one step. The
    // manifest is moved out of the block so that the guard is gone before the hand-over.
    auto guard = co_await shared.last_lan_ip.mu.lock();
    if (!guard) co_return;
    std::optional<std::string>& last = shared.last_lan_ip.value;
    if (last && *last == reading) co_return;
    Result<std::optional<Manifest>> stored = co_await shared.store->get_latest_manifest();
    if (!stored || !stored.value()) {
      // With nothing stored there is nothing to apply; recording the reading lets later ticks with
      // the same address return before asking the store.
      last = reading;
      co_return;
    }
    log::info(kLifecycleTarget, fmt::format("LAN IP changed: {} -> {}, reprocessing manifest", optional_debug(last), reading));
    last = reading;
    latest = std::move(stored).value();
  }
  // Handed over without waiting for a pass that runs: the watch goes on.
  Result<Manifest> applied = co_await shared.ops.reapply_stored_soon(std::move(*latest));
  if (applied) {
    log::info(kLifecycleTarget, "Manifest reprocessed successfully with new IP");
  } else {
    log::warn(kLifecycleTarget, fmt::format("Failed to reprocess manifest after IP change: {}", applied.error().to_string()));
  }
}

asio::awaitable<void> OrchestratorLoops::watch_loop(std::shared_ptr<Orchestrator> self, runtime::CancelToken token,
                                                    std::chrono::nanoseconds period) {
  const std::function<asio::awaitable<bool>()> iteration = [&]() -> asio::awaitable<bool> {
    co_await watch_once(*self);
    // Whatever an iteration meets, the watch continues; only the token or the timer ends it.
    co_return true;
  };
  co_await ticking(token, period, iteration, "IP monitoring loop shutdown signal received, exiting gracefully",
                   "IP monitoring loop exited cleanly");
}

}  // namespace zorvane::orchestrator
