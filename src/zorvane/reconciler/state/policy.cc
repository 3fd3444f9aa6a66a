/*
 * Answers whether a restart may happen in two ordered checks, first the mode and count, then the
 * eligible time. The overload without a time reads the clock and hands on, so the rule exists
 * once.
 */
#include "zorvane/reconciler/state/policy.h"

#include <fmt/format.h>

#include "zorvane/log/log.h"
#include "zorvane/reconciler/state/log_targets.h"

namespace zorvane::reconciler {
using manifest::RestartConfig;
using manifest::RestartMode;

bool PolicyEnforcer::should_restart(const RestartConfig& config, const RestartInfo& info) const {
  return should_restart(config, info, utc_now());
}

bool PolicyEnforcer::should_restart(const RestartConfig& config, const RestartInfo& info, Timestamp now) const {
  if (config.mode == RestartMode::Never || (config.mode == RestartMode::Limited && info.count >= config.attempts)) {
    log::debug(kPolicyTarget, fmt::format("Restarts not allowed: mode={}, attempts={}/{}", display_name(config.mode),
                                    info.count, config.attempts));
    return false;
  }
  // The comparison is strict: at exactly next_eligible the restart is allowed, and an absent time
  // imposes no wait.
  if (info.next_eligible && now < *info.next_eligible) {
    log::debug(kPolicyTarget, "Not eligible for restart until " + format_utc_display(*info.next_eligible));
    return false;
  }
  log::info(kPolicyTarget, "Service is eligible for restart");
  return true;
}

}  // namespace zorvane::reconciler
