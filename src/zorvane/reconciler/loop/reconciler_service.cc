// One service's step of a pass: the decision and carrying it out.
#include "zorvane/reconciler/loop/reconciler_internal.h"
#include "zorvane/reconciler/loop/restart_backoff.h"
#include "zorvane/utils/duration.h"

namespace zorvane::reconciler {

using manifest::HealthCheckConfig;
using manifest::RestartConfig;
using manifest::RestartMode;
using manifest::Service;

namespace {

// The furthest ahead a health record's next check can rightly lie: one
// interval after a check, or the delay after a start.
std::chrono::nanoseconds longest_health_wait(const HealthCheckConfig& config) {
  const std::chrono::nanoseconds interval = parse_duration(config.interval).value_or(HealthChecker::kDefaultInterval);
  return std::max(interval, config.delay_duration().value_or(std::chrono::nanoseconds{0}));
}

}  // namespace

asio::awaitable<ReconcileAction> Reconciler::determine_action(const Service& service,
                                                              const std::optional<ServiceInstance>& instance) {
  const Decision decision = co_await decision_for(service, instance);
  co_return decision.action;
}

asio::awaitable<Decision> Reconciler::decision_for(const Service& service,
                                                   const std::optional<ServiceInstance>& instance, bool dead) {
  std::optional<std::string> marker_hash;
  if (instance && instance->marker_runtime_hash) {
    // Read from its marker (discovery's instances are): the hash came with it.
    marker_hash = instance->marker_runtime_hash;
  } else if (instance) {
    // An instance that was not (the view of one that died, or one a caller
    // made): the saved marker's. A marker that cannot be loaded counts as
    // none: no change is detected.
    const Result<std::optional<InstanceMarker>> marker = co_await store_->load(service.name);
    if (marker && marker.value()) marker_hash = marker.value()->service_runtime_hash;
  }
  co_return decision_of(service, instance, dead, std::move(marker_hash));
}

Decision Reconciler::decision_of(const Service& service, const std::optional<ServiceInstance>& instance, bool dead,
                                 std::optional<std::string> marker_hash, const std::string* hash,
                                 Timestamp* changes_at) {
  DecisionFacts facts;
  if (hash != nullptr) facts.service_hash = *hash;
  // The rules read the instance's status alone: that is what is judged.
  std::optional<ServiceInstance> judged;
  if (!instance) {
    facts.stopped_on_request = is_stopped(service.name);
  } else {
    facts.marker_hash = std::move(marker_hash);
    facts.now = now();
    judged.emplace();
    judged->status = instance->status;
    // The rules compare the due times with the wall clock as it stands now:
    // each one is read as what is left of it on the monotonic clock.
    HealthInfo& health = judged->status.health;
    if (health.next_check && !dead) {
      health.next_check = due_.rebased({service.name, DueKind::HealthCheck}, *health.next_check,
                                       longest_health_wait(service.health_check), facts.now);
    }
    RestartInfo& restart = judged->status.restart;
    if (restart.next_eligible) {
      restart.next_eligible = due_.rebased({service.name, DueKind::Restart}, *restart.next_eligible,
                                           backoff_after(service.restart, restart.count), facts.now);
    }
    if (changes_at != nullptr) {
      if (health.next_check) *changes_at = std::min(*changes_at, *health.next_check);
      if (restart.next_eligible) *changes_at = std::min(*changes_at, *restart.next_eligible);
    }
  }
  const HealthDue health_due = [this](const HealthInfo& health, const HealthCheckConfig& config, Timestamp t) {
    return health_->should_check(health, config, t);
  };
  return decide(service, judged, facts, policy_, health_due);
}

asio::awaitable<ReconcileResult> Reconciler::reconcile_service(const std::string& name, const Service& service,
                                                               const std::optional<ServiceInstance>& instance) {
  co_return co_await reconcile_step(name, service, instance, nullptr);
}

asio::awaitable<ReconcileResult> Reconciler::reconcile_step(const std::string& name, const Service& service,
                                                            const std::optional<ServiceInstance>& instance,
                                                            const PassStep* step, std::optional<Decision> decided) {
  // Each pass goes through here for every service: nothing is formatted for
  // a level that is not logged.
  const bool debug = log::enabled(log::Level::Debug);
  if (!decided && debug) log::debug(kReconcilerTarget, fmt::format("Reconciling service: {}", name));
  if (start_in_flight(name)) {
    log::debug(kReconcilerTarget, fmt::format("Service '{}' start still in progress, not acting again", name));
    const ServiceState state = instance ? instance->status.state : ServiceState::Starting;
    co_return ReconcileResult{name, ReconcileAction::Nothing, true, std::nullopt, state, state};
  }
  if (instance) {
    const Decision decision = decided ? *decided : co_await decision_for(service, instance);
    co_return co_await carry_out(name, service, instance, decision, false, step);
  }

  // The pass's discovery found no live instance. A marker on disk by now was
  // saved behind the pass (a start on request that finished while the pass
  // was on its way): the service runs, and starting it again would run it
  // twice on one port, the second start overwriting the first one's marker
  // and leaving that process unmanaged. The next pass adopts it.
  const Result<std::optional<InstanceMarker>> saved_since = co_await store_->load(name);
  if (saved_since && saved_since.value()) {
    log::debug(kReconcilerTarget, fmt::format("Service '{}' was started since this pass began, not acting again", name));
    co_return ReconcileResult{name, ReconcileAction::Nothing, true, std::nullopt, ServiceState::Stopped,
                              ServiceState::Running};
  }

  // Without a live instance, one that died is decided as a failed instance.
  const std::optional<ServiceInstance> dead = dead_instance(name, service);
  const Decision decision = co_await decision_for(service, dead, true);
  if (dead && decision.action == ReconcileAction::Nothing) note_given_up(name, service, dead->status.restart);
  co_return co_await carry_out(name, service, dead, decision, dead.has_value(), step);
}

std::optional<ServiceInstance> Reconciler::dead_instance(const std::string& name, const Service& service) {
  const std::string hash = service.calculate_runtime_hash();
  std::lock_guard lock(state_mu_);
  if (stopped_.contains(name)) return std::nullopt;
  auto it = memory_.find(name);
  if (it == memory_.end() || !it->second.died) return std::nullopt;
  if (it->second.died_hash != hash) {
    // The configuration changed since it died: a fresh start, record reset.
    it->second.died.reset();
    ++state_generation_;
    return std::nullopt;
  }
  ServiceInstance view = died_view(service, it->second);
  // Nothing runs that a probe could look at.
  view.status.health.next_check = kLatestStorableTimestamp;
  return view;
}

void Reconciler::note_given_up(const std::string& name, const Service& service, const RestartInfo& record) {
  const RestartConfig& policy = service.restart;
  if (!restarts_used_up(policy, record)) return;  // only waiting for its back-off
  const std::string why = policy.mode == RestartMode::Never
                              ? std::string("its restart mode is never")
                              : fmt::format("{} of {} attempts used", record.count, policy.attempts);
  {
    std::lock_guard lock(state_mu_);
    auto it = memory_.find(name);
    if (it == memory_.end() || it->second.gave_up_told) return;
    it->second.gave_up_told = true;
  }
  log::warn(kReconcilerTarget, fmt::format("Service '{}' will not be restarted: {}", name, why));
}

void Reconciler::apply_start_outcome(ReconcileResult& result, const Result<ServiceInstance>& outcome) {
  if (outcome) {
    result.new_state = outcome->status.state;
    return;
  }
  if (is_start_refusal(outcome.error())) {
    // Another start brought it up, or a stop on request came first; a
    // restart's stop had taken the old instance down.
    if (result.action == ReconcileAction::Restart) result.new_state = ServiceState::Stopped;
    result.action = ReconcileAction::Nothing;
    log::debug(kReconcilerTarget, fmt::format("Service '{}' not started: {}", result.service_name, outcome.error().message()));
    return;
  }
  result.success = false;
  result.error = outcome.error().to_string();
  result.new_state = ServiceState::Failed;
}

asio::awaitable<ReconcileResult> Reconciler::carry_out(const std::string& name, const Service& service,
                                                       const std::optional<ServiceInstance>& instance,
                                                       Decision decision, bool dead, const PassStep* step) {
  const ServiceState previous = instance ? instance->status.state : ServiceState::Stopped;
  ReconcileResult result{name, decision.action, true, std::nullopt, previous, previous};

  std::optional<StartKind> kind;
  RestartInfo carried;
  switch (decision.action) {
    case ReconcileAction::Start: {
      // A failed start waits out its back-off unless the configuration
      // changed; no attempt is made meanwhile, so nothing fails.
      const std::string hash = service.calculate_runtime_hash();
      std::optional<std::pair<std::string, Timestamp>> waiting;
      {
        std::lock_guard lock(state_mu_);
        auto it = memory_.find(name);
        if (it != memory_.end() && it->second.start_failures > 0 && it->second.start_hash == hash &&
            it->second.next_start_at) {
          const Timestamp t = now();
          const Timestamp next_try = due_.rebased({name, DueKind::StartRetry}, *it->second.next_start_at,
                                                  backoff_after(service.restart, it->second.start_failures), t);
          if (t < next_try) waiting.emplace(it->second.start_error, next_try);
        }
      }
      if (waiting) {
        log::debug(kReconcilerTarget, fmt::format("Service '{}' waits for its next start attempt at {}: {}", name,
                                        format_rfc3339(waiting->second), waiting->first));
        result.action = ReconcileAction::Nothing;
        result.new_state = ServiceState::Failed;
        break;
      }
      kind = StartKind::Start;
      break;
    }
    case ReconcileAction::Restart: {
      if (!instance) break;  // never decided without an instance
      kind = StartKind::RestartForChange;
      if (decision.rule != DecisionRule::ConfigChanged) {
        kind = dead ? StartKind::StartAfterDeath : StartKind::RestartForFailure;
        carried = record_restart(instance->status.restart, service.restart, now());
        if (carried.next_eligible && carried.last_restart) {
          due_.set({name, DueKind::Restart}, *carried.next_eligible, *carried.next_eligible - *carried.last_restart);
        }
      }
      if (decision.rule == DecisionRule::Unhealthy) {
        const HealthInfo& health = instance->status.health;
        log::info(kReconcilerTarget, fmt::format("Restarting service '{}': unhealthy after {} failed health checks ({})", name,
                                       health.consecutive_failures, health.status.reason()));
      }
      break;
    }
    case ReconcileAction::HealthCheck: {
      if (!instance) break;
      const std::optional<HealthInfo> fresh = co_await check_health(name, service, *instance, result, step);
      if (!fresh) break;
      // Only an unhealthy record can restart the service.
      if (!fresh->status.is_unhealthy()) break;
      // The fresh record is judged by the unhealthy rule at once: with a
      // check due at every pass, the rule would otherwise never see it.
      ServiceInstance checked = *instance;
      checked.status.health = *fresh;
      ServiceInstance judged = checked;
      const Timestamp t = now();
      RestartInfo& restart = judged.status.restart;
      if (restart.next_eligible) {
        restart.next_eligible = due_.rebased({name, DueKind::Restart}, *restart.next_eligible,
                                             backoff_after(service.restart, restart.count), t);
      }
      if (restart_for_unhealthy(service, judged, policy_, t)) {
        co_return co_await carry_out(name, service, checked, Decision{ReconcileAction::Restart, DecisionRule::Unhealthy},
                                     false, step);
      }
      break;
    }
    case ReconcileAction::Stop:  // never decided: stops belong to the pass and to requests
    case ReconcileAction::Nothing:
      if (log::enabled(log::Level::Debug)) log::debug(kReconcilerTarget, fmt::format("No action needed for service: {}", name));
      break;
  }
  if (!kind) co_return result;

  if (step == nullptr) {
    apply_start_outcome(result, co_await run_start(service, *kind, carried));
    co_return result;
  }
  // Begun for a pass: the task holds a permit of its own (the step's goes
  // back) and the pass waits for it past the step's own deadline.
  Result<StartTask> begun = begin_start(service, *kind, carried, true);
  if (!begun) {
    apply_start_outcome(result, std::move(begun).error());
    co_return result;
  }
  if (step->permit != nullptr) step->permit->reset();
  step->begun->emplace(std::move(begun).value());
  result.new_state = ServiceState::Starting;
  co_return result;
}

asio::awaitable<std::optional<HealthInfo>> Reconciler::check_health(const std::string& name, const Service& service,
                                                                    const ServiceInstance& instance,
                                                                    ReconcileResult& result, const PassStep* step) {
  const bool debug = log::enabled(log::Level::Debug);
  if (debug) log::debug(kReconcilerTarget, fmt::format("Checking health of service: {}", name));
  std::optional<Result<HealthInfo>> checked;
  if (step != nullptr && step->listeners != nullptr) {
    checked.emplace(co_await health_->check_in_pass(instance, service.health_check, *step->listeners));
  } else {
    checked.emplace(co_await health_->check(instance, service.health_check));
  }
  Result<HealthInfo>& health = *checked;
  // A check of a pass is next due one interval after the pass began, not
  // after the probe ended, and a moment earlier still (a tenth of a pass
  // interval, at most a tenth of its own wait): the pass one interval later
  // then finds it due even when its timer fires a little early, where it
  // used to be left for the pass after (a 10 s check ran every 15 s).
  if (health && step != nullptr && step->began && health->next_check && health->last_check) {
    const std::chrono::nanoseconds wait = std::max(*health->next_check - *health->last_check, std::chrono::nanoseconds{0});
    const Timestamp from_pass = *step->began + wait - std::min(step->slack, wait / 10);
    health->next_check = std::min(*health->next_check, from_pass);
  }
  if (!health) {
    const std::string error = health.error().to_string();
    log::warn(kReconcilerTarget, fmt::format("Health check failed for {}: {}", name, error));
    result.success = false;
    result.error = error;
    co_return std::nullopt;
  }
  if (debug) log::debug(kReconcilerTarget, fmt::format("Health check result for {}: {}", name, health->debug_string()));
  // The next check is due one interval after this one by the monotonic
  // clock, whatever the wall clock does meanwhile.
  if (health->next_check && health->last_check) {
    due_.set({name, DueKind::HealthCheck}, *health->next_check, *health->next_check - *health->last_check);
  }
  switch (co_await save_health(name, service, instance, *health)) {
    case HealthSaved::Kept:
      if (step != nullptr && step->kept != nullptr) *step->kept = *health;
      co_return *health;
    case HealthSaved::Saved:
      co_return *health;
    case HealthSaved::NoMarker:
      log::warn(kReconcilerTarget, fmt::format("No marker found for service {} to update health info", name));
      break;
    case HealthSaved::Superseded:
      break;
  }
  co_return std::nullopt;
}

asio::awaitable<Reconciler::HealthSaved> Reconciler::save_health(const std::string& name, const Service& service,
                                                                 const ServiceInstance& probed,
                                                                 const HealthInfo& health) {
  // Under the service's lock, and only into the marker of the instance that
  // was probed: a start or restart since the probe has saved a marker of
  // another process, which writing this one back would replace.
  const Result<ServiceLock> lock = co_await controller_->lock_service(service.name);
  if (!lock) co_return HealthSaved::NoMarker;
  const Result<std::optional<InstanceMarker>> loaded = co_await store_->load(service.name);
  if (!loaded || !loaded.value()) co_return HealthSaved::NoMarker;
  InstanceMarker marker = *loaded.value();
  if (marker.process && probed.status.pid && *probed.status.pid != marker.process->pid) {
    log::debug(kReconcilerTarget, fmt::format("Service '{}' was started again since its health check; result dropped", name));
    co_return HealthSaved::Superseded;
  }
  // A check that changes neither the status nor the failure count moves only
  // its times, which a restart may lose (it checks again at once): they are
  // kept in memory, and the file is written when the state changes.
  const bool same_state = marker.health.status == health.status &&
                          marker.health.consecutive_failures == health.consecutive_failures;
  const bool resets = health.status.is_healthy() && healthy_check_resets(marker.restart, service.restart, now());
  if (same_state && !resets && store_->keep_health(marker, health)) co_return HealthSaved::Kept;
  marker.health = health;
  if (resets) marker.restart = RestartInfo{};
  const Result<void> saved = co_await store_->save(std::move(marker));
  if (!saved) {
    log::warn(kReconcilerTarget, fmt::format("Failed to save health check update for {}: {}", name, saved.error().to_string()));
  }
  co_return HealthSaved::Saved;
}

}  // namespace zorvane::reconciler
