// Start, stop and the status document of the orchestrator as a whole.
#include <fmt/format.h>

#include "zorvane/log/log.h"
#include "zorvane/orchestrator/history_store.h"
#include "zorvane/orchestrator/log_targets.h"
#include "zorvane/orchestrator/loops.h"
#include "zorvane/orchestrator/orchestrator.h"
#include "zorvane/orchestrator/orchestrator_shared.h"

namespace zorvane::orchestrator {
using manifest::Manifest;

namespace asio = boost::asio;

namespace {

// Truncates toward zero, so 500ms gives 0 and counts as switched off, while 1500ms gives 1 and
// counts as on. The truncated number serves just for this test; the loop itself gets the full
// 1500ms.
bool has_whole_seconds(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count() != 0;
}

// Unparsable text is not an error here but selects the fallback. A parsed zero is a valid value
// and passes through, so "0s" switches a loop off instead of giving it the fallback period.
std::chrono::nanoseconds or_fallback(const Result<std::chrono::nanoseconds>& parsed, std::chrono::seconds fallback) {
  return parsed ? parsed.value() : std::chrono::nanoseconds(fallback);
}

// What start spawns into one slot.
struct LoopSpec {
  // A reference, as is `configured` below: a spec must not outlive the spawn_loops call that
  // builds it.
  LoopSlot& slot;
  std::chrono::nanoseconds period;
  const std::string& configured;
  const char* disabled_text;
  const char* enabled_text;
  // The orchestrator comes in as a shared_ptr by value, so the running coroutine shares ownership
  // of it and does not depend on the caller's pointer.
  asio::awaitable<void> (*body)(std::shared_ptr<Orchestrator>, runtime::CancelToken, std::chrono::nanoseconds);
};

// Takes the slot's handle out and waits for its task at most `wait`, with
// the slot unlocked: is_running (and the status) never waits for a loop's
// end. The lifecycle lock keeps a start from filling the slot meanwhile.
asio::awaitable<void> stop_loop(LoopSlot& slot, std::chrono::nanoseconds wait, const char* stopped_text,
                                const char* timeout_text) {
  std::optional<runtime::TaskHandle<void>> handle;
  {
    auto guard = co_await slot.mu.lock();
    if (!guard) co_return;
    // The exchange leaves the slot truly empty. Moving out of the optional alone would leave it
    // engaged, and spawn_loops would then take the loop for a running one and skip it.
    handle = std::exchange(slot.task, std::nullopt);
  }
  // A loop that was switched off or never started has an empty slot and gets neither the stopped
  // nor the timeout line.
  if (!handle) co_return;
  const auto limit = std::chrono::duration_cast<std::chrono::steady_clock::duration>(wait);
  runtime::JoinResult<void> joined = co_await handle->join(limit);
  // On a timeout the task is not killed. The slot is already empty, and the task goes on until it
  // next looks at its cancelled token.
  if (joined.status == runtime::JoinStatus::NotFinished) {
    log::warn(kLifecycleTarget, timeout_text);
  } else {
    log::info(kLifecycleTarget, stopped_text);
  }
}

}  // namespace

asio::awaitable<void> Orchestrator::restore_once() {
  Shared& shared = *shared_;
  auto guard = co_await shared.restored.mu.lock();
  if (!guard || shared.restored.value) co_return;
  // Set before the attempt, so a restore that fails, or finds nothing to do, is not tried again by
  // a later start. The guard is held to the end, so a second caller waits for the whole attempt.
  shared.restored.value = true;
  std::optional<Manifest> active = co_await shared.reconciler->get_manifest();
  if (active) {
    log::debug(kLifecycleTarget, "Active manifest already exists, skipping restoration");
    co_return;
  }
  Result<std::optional<Manifest>> latest = co_await shared.store->get_latest_manifest();
  // A history that cannot be read is treated like an empty one: start goes on without a manifest.
  if (!latest || !latest.value()) {
    log::debug(kLifecycleTarget, "No manifest history found");
    co_return;
  }
  Manifest stored = std::move(*latest.value());
  log::info(kLifecycleTarget, fmt::format("Restoring manifest from history: version {}", stored.version));
  Result<Manifest> restored = co_await shared.ops.reapply_stored(std::move(stored));
  if (restored) {
    log::info(kLifecycleTarget,
              fmt::format("Successfully restored manifest with {} services", restored.value().services.size()));
  } else {
    log::warn(kLifecycleTarget, fmt::format("Failed to restore manifest: {}", restored.error().to_string()));
  }
}

asio::awaitable<void> Orchestrator::spawn_loops() {
  runtime::CancelToken token;
  {
    std::lock_guard lock(token_mu_);
    // A stop leaves the shared token cancelled, and loops spawned with it would end at once, so
    // the next start needs a new one. A live token is kept, because loops already running hold
    // copies of it.
    if (token_.is_cancelled()) token_ = runtime::CancelToken{};
    token = token_;
  }
  Shared& shared = *shared_;
  const LoopSpec specs[] = {
      {shared.refresh_task, or_fallback(config_.manifest_refresh_interval_duration(), kRefreshIntervalFallback),
       config_.manifest_refresh_interval, "Manifest auto-refresh disabled (interval set to 0)",
       "Manifest auto-refresh enabled (interval: {})", &OrchestratorLoops::refresh_loop},
      {shared.ip_watch_task, or_fallback(config_.ip_check_interval_duration(), kWatchIntervalFallback),
       config_.ip_check_interval, "IP change monitoring disabled (interval set to 0)",
       "IP change monitoring enabled (interval: {})", &OrchestratorLoops::watch_loop},
  };
  for (const LoopSpec& spec : specs) {
    auto guard = co_await spec.slot.mu.lock();
    // A filled slot is left alone without a log line, which makes a repeated start harmless. The
    // slot stays locked from this check until the new task is stored.
    if (!guard || spec.slot.task) continue;
    if (!has_whole_seconds(spec.period)) {
      log::info(kLifecycleTarget, spec.disabled_text);
      continue;
    }
    spec.slot.task = runtime::spawn(shared.executor, spec.body(clone_for_task(), token, spec.period));
    // The texts differ by spec and are not compile-time constants, so fmt needs the runtime
    // wrapper to accept them.
    log::info(kLifecycleTarget, fmt::format(fmt::runtime(spec.enabled_text), spec.configured));
  }
}

asio::awaitable<Result<void>> Orchestrator::start() {
  ZORVANE_CO_TRY_ASSIGN(runtime::AsyncMutex::Guard lifecycle, co_await shared_->lifecycle->lock());
  Result<void> started = co_await start_locked();
  co_return started;
}

asio::awaitable<Result<void>> Orchestrator::stop() {
  ZORVANE_CO_TRY_ASSIGN(runtime::AsyncMutex::Guard lifecycle, co_await shared_->lifecycle->lock());
  Result<void> stopped = co_await stop_locked();
  co_return stopped;
}

asio::awaitable<Result<void>> Orchestrator::restart() {
  // One hold for both halves: no other start, stop or reset gets between
  // them, so concurrent restarts follow one another whole.
  ZORVANE_CO_TRY_ASSIGN(runtime::AsyncMutex::Guard lifecycle, co_await shared_->lifecycle->lock());
  Result<void> stopped = co_await stop_locked();
  // A failed stop ends the restart here; start is not attempted.
  if (!stopped) co_return stopped;
  Result<void> started = co_await start_locked();
  co_return started;
}

// The caller must hold the lifecycle lock. A reconciler that already runs skips the restore and
// its own start, but the loops are still checked, so an empty slot is filled again.
asio::awaitable<Result<void>> Orchestrator::start_locked() {
  const bool reconciling = co_await shared_->reconciler->is_running();
  if (!reconciling) {
    co_await restore_once();
    Result<void> started = co_await shared_->reconciler->start();
    if (!started) co_return started;
  }
  co_await spawn_loops();
  co_return ok();
}

asio::awaitable<Result<void>> Orchestrator::stop_locked() {
  log::info(kLifecycleTarget, "Stopping orchestrator - shutting down all services...");
  // One token serves both loops, so this ends both at once and the second winds down during the
  // wait for the first. The two waits are separate, so together they can last up to twice
  // loop_stop_wait.
  loop_token().cancel();
  log::info(kLifecycleTarget, "Manifest refresh loop stop requested");
  co_await stop_loop(shared_->refresh_task, shared_->loop_stop_wait, "Manifest refresh loop stopped gracefully",
                     "Manifest refresh loop did not stop within timeout");
  log::info(kLifecycleTarget, "IP monitoring loop stop requested");
  co_await stop_loop(shared_->ip_watch_task, shared_->loop_stop_wait, "IP monitoring loop stopped gracefully",
                     "IP monitoring loop did not stop within timeout");
  Result<void> stopped = co_await shared_->reconciler->stop();
  // By now both slots are empty, even if the reconciler failed to stop. A later start can
  // therefore spawn the loops again under a new token.
  if (!stopped) co_return stopped;
  log::info(kLifecycleTarget, "Orchestrator stopped successfully");
  co_return ok();
}

// Runs without the lifecycle lock, so it can answer during a start or stop. The fields are read
// one after another and need not describe a single moment.
asio::awaitable<OrchestratorStatus> Orchestrator::get_status() {
  OrchestratorStatus s;
  const bool running = co_await is_running();
  s.status = running ? OrchestratorStatusEnum::Running : OrchestratorStatusEnum::Stopped;
  s.started_at = started_at();
  s.reconciler = co_await shared_->reconciler->get_status();
  const std::chrono::nanoseconds interval =
      or_fallback(config_.manifest_refresh_interval_duration(), kRefreshIntervalFallback);
  // The same test as in spawn_loops, so this field agrees with whether a start would spawn the
  // refresh loop.
  s.manifest_refresh_enabled = has_whole_seconds(interval);
  s.last_manifest_refresh_at = last_manifest_refresh_at();
  if (s.manifest_refresh_enabled && s.last_manifest_refresh_at) {
    const Timestamp last = *s.last_manifest_refresh_at;
    // An interval that leaves the range of times counts as the fallback.
    const bool fits = Timestamp::max() - last >= interval;
    s.next_manifest_refresh_at = last + (fits ? interval : std::chrono::nanoseconds(kRefreshIntervalFallback));
  }
  s.version = kOrchestratorVersion;
  s.host.platform = platform_.os;
  s.host.arch = platform_.arch;
  s.host.lan_ip = lan_ip_or_loopback(shared_->system_ref());
  co_return s;
}

}  // namespace zorvane::orchestrator
