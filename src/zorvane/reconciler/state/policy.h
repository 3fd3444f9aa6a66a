// The restart rule: whether a failed instance may be restarted now.
#pragma once

#include "zorvane/manifest/restart_config.h"
#include "zorvane/reconciler/state/types.h"
#include "zorvane/utils/timestamp.h"

namespace zorvane::reconciler {

using manifest::RestartConfig;

class PolicyEnforcer {
 public:
  // False in mode never, or in mode limited once `count` has reached
  // `attempts`; false while `next_eligible` lies in the future; else true.
  // Logs one event per call. `delay`, `max_delay`, `last_restart` and
  // `consecutive_failures` play no part.
  bool should_restart(const RestartConfig& config, const RestartInfo& info) const;
  // The same at the given current time.
  bool should_restart(const RestartConfig& config, const RestartInfo& info, Timestamp now) const;
};

}  // namespace zorvane::reconciler
