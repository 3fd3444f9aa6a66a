/*
 * Turns one service, its instance and the gathered facts into a single action, testing the rules
 * in a fixed order and returning at the first that applies. A rule whose gate refuses does not end
 * the decision; control falls through to the next one. The last restart rule is a function of its
 * own, so a caller can put it to a newer record.
 */
#include "zorvane/reconciler/loop/decision.h"

#include <fmt/format.h>

#include <string_view>

#include "zorvane/log/log.h"
#include "zorvane/reconciler/loop/log_targets.h"
#include "zorvane/reconciler/loop/restart_backoff.h"

namespace zorvane::reconciler {
using manifest::Service;

Decision decide(const Service& service, const std::optional<ServiceInstance>& instance, const DecisionFacts& facts,
                const PolicyEnforcer& policy, const HealthDue& health_due) {
  if (!instance) {
    // The mark is read only without an instance; a running service that carries it is still
    // checked and restarted.
    if (facts.stopped_on_request) {
      log::debug(kReconcilerTarget, fmt::format("Service '{}' was intentionally stopped, not auto-restarting", service.name));
      return Decision{ReconcileAction::Nothing, DecisionRule::StoppedOnRequest};
    }
    return Decision{ReconcileAction::Start, DecisionRule::NoInstance};
  }

  const std::string hash = facts.service_hash ? *facts.service_hash : service.calculate_runtime_hash();
  // Asked before the restart policy, so neither a back-off nor spent attempts hold up a changed
  // configuration.
  if (facts.marker_hash && *facts.marker_hash != hash) {
    log::info(kReconcilerTarget, fmt::format("Service '{}' configuration changed (hash: {} -> {}), needs restart", service.name,
                                   *facts.marker_hash, hash));
    return Decision{ReconcileAction::Restart, DecisionRule::ConfigChanged};
  }

  const Timestamp t = facts.now;
  const ServiceStatus& status = instance->status;
  // When the policy refuses, a failed service can still get a health check below if one is due.
  if (status.state == ServiceState::Failed && policy.should_restart(service.restart, status.restart, t)) {
    return Decision{ReconcileAction::Restart, DecisionRule::Failed};
  }
  // Comes before the stored unhealthy record is judged, so a due probe refreshes that record
  // first.
  if (health_due(status.health, service.health_check, t)) {
    return Decision{ReconcileAction::HealthCheck, DecisionRule::HealthDue};
  }
  if (restart_for_unhealthy(service, *instance, policy, t)) return Decision{ReconcileAction::Restart, DecisionRule::Unhealthy};
  return Decision{ReconcileAction::Nothing, DecisionRule::Nothing};
}

bool restart_for_unhealthy(const Service& service, const ServiceInstance& instance, const PolicyEnforcer& policy,
                           Timestamp now) {
  // An unhealthy record restarts only when its probe could see the service
  // and the failures have reached `retries`; the restart rule is asked last,
  // so that it logs only for a restart that is otherwise wanted.
  const ServiceStatus& status = instance.status;
  // With retries at 3, a second failure stops here without asking the policy; a third lets the
  // policy decide.
  return status.health.status.is_unhealthy() && health_outcome_applies(instance, service.health_check) &&
         health_retries_reached(status.health, service.health_check) &&
         policy.should_restart(service.restart, status.restart, now);
}

}  // namespace zorvane::reconciler
