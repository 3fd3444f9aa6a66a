// The reconciliation loop's lifecycle: start, the loop task, stop, and the
// liveness test by heartbeat.
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <random>

#include "zorvane/reconciler/loop/reconciler_internal.h"
#include "zorvane/runtime/periodic_timer.h"
#include "zorvane/runtime/saturating_time.h"
#include "zorvane/runtime/sleep.h"
#include "zorvane/runtime/with_timeout.h"

namespace zorvane::reconciler {

namespace {
// Equal odds for the cancellation and a due tick when both are ready.
bool coin() {
  thread_local std::minstd_rand engine{std::random_device{}()};
  return (engine() & 1u) != 0;
}
}  // namespace

asio::awaitable<Result<void>> Reconciler::start() {
  ZORVANE_CO_TRY_ASSIGN(runtime::AsyncMutex::Guard loop_guard, co_await loop_mu_.lock());
  {
    std::lock_guard lock(state_mu_);
    if (loop_task_) co_return ZorvaneError::state("Reconciler is already running");
  }
  log::info(kReconcilerTarget, "Starting reconciliation loop");
  const runtime::CancelToken token;
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(state_mu_);
    stopped_.clear();
    ++state_generation_;
    cancel_token_ = token;
    stopping_ = false;
    generation = ++loop_generation_;
  }
  runtime::TaskHandle<void> task = runtime::spawn(executor_, run_loop(shared_from_this(), token, generation));
  std::lock_guard lock(state_mu_);
  loop_task_ = std::move(task);
  co_return ok();
}

asio::awaitable<void> Reconciler::run_loop(std::shared_ptr<Reconciler> self, runtime::CancelToken token,
                                          std::uint64_t generation) {
  using namespace asio::experimental::awaitable_operators;
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  runtime::PeriodicTimer timer(executor, self->interval_, runtime::MissedTicks::Skip);
  const std::chrono::nanoseconds pass_limit = runtime::mul(self->interval_, 2);
  log::info(kReconcilerTarget, fmt::format("Reconciliation loop started with interval: {}", self->config_.reconcile_interval));
  while (true) {
    runtime::CancelToken wake;
    bool requested = false;
    {
      std::lock_guard lock(self->state_mu_);
      requested = self->pass_requested_;
      wake = self->wake_;
    }
    // Both ready: either may win.
    const bool tick_due = timer.next() <= std::chrono::steady_clock::now();
    if (token.is_cancelled() && (!(tick_due || requested) || coin())) break;
    if (requested) {
      // Taken up below; a tick due as well is the same pass.
      if (tick_due && !co_await timer.tick()) break;
    } else if (!token.is_cancelled() || !tick_due) {
      auto woke = co_await (token.async_wait() || wake.async_wait() || timer.tick());
      if (woke.index() == 0) break;
      if (woke.index() == 1 && !std::get<1>(woke)) break;  // our own task is cancelled
      if (woke.index() == 2 && !std::get<2>(woke)) break;
      if (woke.index() == 1 && timer.next() <= std::chrono::steady_clock::now() && !co_await timer.tick()) break;
    } else {
      auto ticked = co_await timer.tick();
      if (!ticked) break;
    }
    {
      // Requests from now on ask for the pass after this one.
      std::lock_guard lock(self->state_mu_);
      if (self->pass_requested_) {
        self->pass_requested_ = false;
        self->wake_ = runtime::CancelToken();
      }
    }

    log::debug(kReconcilerTarget, "Starting reconciliation cycle");
    {
      const Timestamp beat = self->now();
      std::lock_guard lock(self->state_mu_);
      self->last_heartbeat_at_ = beat;
    }
    auto pass = self->reconcile();
    std::optional<Result<std::vector<ReconcileResult>>> outcome =
        co_await runtime::with_timeout(pass_limit, std::move(pass));
    if (!outcome) {
      log::error(kReconcilerTarget, fmt::format("CRITICAL: Entire reconciliation cycle TIMED OUT after {}s - possible system "
                                      "deadlock!",
                                      whole_seconds(pass_limit)));
    } else if (!*outcome) {
      log::error(kReconcilerTarget, fmt::format("Reconciliation cycle failed: {}", outcome->error().to_string()));
    } else {
      self->log_pass(outcome->value());
    }
  }
  log::info(kReconcilerTarget, "Reconciliation loop cancelled");
  // A stop that gave up waiting for this loop kept new starts refused until now.
  std::lock_guard lock(self->state_mu_);
  self->exited_generation_ = generation;
  if (self->abandoned_generation_ == generation && self->loop_generation_ == generation) self->stopping_ = false;
}

void Reconciler::log_pass(const std::vector<ReconcileResult>& results) const {
  std::size_t failures = 0;
  for (const ReconcileResult& r : results) failures += r.success ? 0 : 1;
  if (failures == 0) {
    log::debug(kReconcilerTarget, fmt::format("Reconciliation completed successfully with {} actions", results.size()));
    return;
  }
  log::warn(kReconcilerTarget,
            fmt::format("Reconciliation completed with {} failures out of {} actions", failures, results.size()));
  for (const ReconcileResult& r : results) {
    if (r.success) continue;
    log::error(kReconcilerTarget, fmt::format("Service '{}' {} failed: {}", r.service_name, to_string(r.action),
                                    r.error.value_or("unknown error")));
  }
}

void Reconciler::request_pass() {
  std::lock_guard lock(state_mu_);
  pass_requested_ = true;
  wake_.cancel();
}

asio::awaitable<Result<void>> Reconciler::stop() {
  log::info(kReconcilerTarget, "Stopping reconciliation loop");
  {
    std::lock_guard lock(state_mu_);
    cancel_token_.cancel();
  }
  // Held to the end, so that no start comes between; is_running and the
  // views take none of it, and answer all along.
  ZORVANE_CO_TRY_ASSIGN(runtime::AsyncMutex::Guard loop_guard, co_await loop_mu_.lock());
  std::optional<runtime::TaskHandle<void>> handle;
  // Whether a start was under way when no new one could begin any more: it
  // may bring a service up behind the stop of everything, even one that
  // ends before that stop looks.
  bool starts_in_flight = false;
  {
    std::lock_guard lock(state_mu_);
    stopping_ = true;
    ++state_generation_;
    handle = std::exchange(loop_task_, std::nullopt);
    for (const auto& [name, memory] : memory_) starts_in_flight = starts_in_flight || memory.in_flight;
  }
  bool loop_left_running = false;
  if (handle) {
    const runtime::JoinResult<void> joined = co_await handle->join(limits_.loop_stop_wait);
    if (joined.status == runtime::JoinStatus::Panicked) {
      log::error(kReconcilerTarget, fmt::format("Reconciliation task panicked: {}", joined.panic));
    } else if (joined.status == runtime::JoinStatus::NotFinished) {
      log::warn(kReconcilerTarget, "Reconciliation task did not finish within timeout");
      loop_left_running = true;
    }
  }
  log::info(kReconcilerTarget, "Reconciliation loop stopped");

  Result<void> stopped = co_await stop_all_services();
  // A start begun before the stop began (by a pass, or by a request) may
  // bring up a service after that discovery: wait for it to end and stop
  // what it started too. No new start can begin meanwhile.
  if (loop_left_running || starts_in_flight) {
    co_await wait_for_starts();
    Result<void> again = co_await stop_all_services();
    if (stopped && !again) stopped = std::move(again);
  }
  {
    std::lock_guard lock(state_mu_);
    if (!loop_left_running || exited_generation_ == loop_generation_) {
      stopping_ = false;
    } else {
      abandoned_generation_ = loop_generation_;  // the loop lifts the refusal when it ends
    }
  }
  co_return stopped;
}

asio::awaitable<void> Reconciler::wait_for_starts() {
  while (true) {
    {
      std::lock_guard lock(state_mu_);
      bool any = false;
      for (const auto& [name, memory] : memory_) any = any || memory.in_flight;
      if (!any) co_return;
    }
    const Result<void> slept = co_await runtime::sleep_for(std::chrono::milliseconds(20));
    if (!slept) co_return;
  }
}

asio::awaitable<bool> Reconciler::is_running() { co_return running_now(); }

bool Reconciler::running_now() const {
  bool alive = false;
  std::optional<Timestamp> heartbeat;
  {
    std::lock_guard lock(state_mu_);
    alive = loop_task_ && !loop_task_->finished();
    heartbeat = last_heartbeat_at_;
  }
  if (!alive) return false;
  if (!heartbeat) {
    log::debug(kReconcilerTarget, "No heartbeat yet, assuming reconciliation loop is starting up");
    return true;
  }
  const std::chrono::nanoseconds hang_limit = runtime::mul(interval_, 3);
  const Timestamp t = now();
  const std::chrono::nanoseconds age = *heartbeat > t ? std::chrono::nanoseconds::max() : t - *heartbeat;
  if (age > hang_limit) {
    log::warn(kReconcilerTarget, fmt::format("Reconciliation loop appears HUNG (last heartbeat {} seconds ago, max allowed {}s)",
                                   whole_seconds(age), whole_seconds(hang_limit)));
    return false;
  }
  return true;
}

}  // namespace zorvane::reconciler
