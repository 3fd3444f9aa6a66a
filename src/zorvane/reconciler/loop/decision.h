// The per-service decision of a reconciliation pass, as a rule of its
// arguments: whether to start, restart or health-check a manifest service,
// or to leave it alone, and by which rule. It reads no file and awaits
// nothing; the Reconciler gathers the facts it needs (the stopped-on-request
// mark, the saved marker's runtime hash, the clock) and carries out what it
// decides. The restart rule (PolicyEnforcer) and the health rule are passed
// in and asked only when a rule before them has not decided, in the order
// below, so that they log only what they logged inside the pass.
//
//   DecisionFacts facts{.marker_hash = saved->service_runtime_hash, .now = now()};
//   const Decision d = decide(service, instance, facts, policy, health_due);
//   if (d.action == ReconcileAction::Restart && d.rule != DecisionRule::ConfigChanged) ...
//
// Logs (target "zorvane::reconciler::reconciler"): DEBUG "Service '{name}'
// was intentionally stopped, not auto-restarting" and INFO "Service '{name}'
// configuration changed (hash: {old} -> {new}), needs restart".
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "zorvane/manifest/health_check.h"
#include "zorvane/manifest/service.h"
#include "zorvane/reconciler/state/policy.h"
#include "zorvane/reconciler/state/status.h"
#include "zorvane/reconciler/state/types.h"
#include "zorvane/utils/timestamp.h"

namespace zorvane::reconciler {

using manifest::HealthCheckConfig;
using manifest::Service;

// Which rule decided.
enum class DecisionRule { StoppedOnRequest, NoInstance, ConfigChanged, Failed, HealthDue, Unhealthy, Nothing };

struct Decision {
  ReconcileAction action;
  DecisionRule rule;
};

// What the decision reads besides the service and its instance.
struct DecisionFacts {
  // The name was stopped on request (read for a service without instance).
  bool stopped_on_request = false;
  // The runtime hash the saved marker records; none without a marker, or
  // when it cannot be loaded (no change is detected then).
  std::optional<std::string> marker_hash;
  // The current time of the pass's clock.
  Timestamp now{};
  // The service's own runtime hash when the caller has it (computed once per
  // manifest); none: computed here.
  std::optional<std::string> service_hash;
};

// Whether a health check is due for a record at a time: the health checker's
// rule, or a stand-in's.
using HealthDue = std::function<bool(const HealthInfo&, const HealthCheckConfig&, Timestamp)>;

// The first rule that applies: (1) no instance: Nothing when the name was
// stopped on request, else Start; (2) the marker's runtime hash differs from
// the service's: Restart; (3) state Failed and the restart rule allows:
// Restart; (4) a health check due: HealthCheck; (5) stored Unhealthy from a
// probe that could see the service, failures at least `retries` (never with
// 0), and the restart rule allows: Restart; (6) Nothing. Never Stop.
Decision decide(const Service& service, const std::optional<ServiceInstance>& instance, const DecisionFacts& facts,
                const PolicyEnforcer& policy, const HealthDue& health_due);

// Rule (5) alone, at `now`: also asked of the record a health check of the
// pass has just made, so that a check due at every pass (an interval at or
// below the reconcile interval) still restarts an unhealthy service.
bool restart_for_unhealthy(const Service& service, const ServiceInstance& instance, const PolicyEnforcer& policy,
                           Timestamp now);

}  // namespace zorvane::reconciler
