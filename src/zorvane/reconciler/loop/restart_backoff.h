// The restart bookkeeping a RestartConfig describes: exponential back-off
// from `delay`, capped at `max_delay`, and the record a restart for failure
// leaves behind. Pure functions of their arguments.
#pragma once

#include <chrono>
#include <cstdint>

#include "zorvane/manifest/restart_config.h"
#include "zorvane/manifest/health_check.h"
#include "zorvane/reconciler/state/status.h"
#include "zorvane/reconciler/state/types.h"
#include "zorvane/utils/timestamp.h"

namespace zorvane::reconciler {

using manifest::HealthCheckConfig;
using manifest::RestartConfig;

// `delay` and `max_delay` as durations; a text that does not parse (the
// manifest's validation refuses those) gives the defaults, 15 s and 5 min.
std::chrono::nanoseconds restart_delay(const RestartConfig& config);
std::chrono::nanoseconds restart_max_delay(const RestartConfig& config);

// The wait after the n-th consecutive failure (n >= 1): min(delay × 2^(n−1),
// max_delay), saturating instead of overflowing; 0 for n == 0.
std::chrono::nanoseconds backoff_after(const RestartConfig& config, std::uint32_t n);

// The record after one more restart for failure at `now`: count and
// consecutive_failures one higher (saturating), last_restart now,
// next_eligible now + backoff_after(count).
RestartInfo record_restart(const RestartInfo& before, const RestartConfig& config, Timestamp now);

// Whether the restart rule has given up on `record` for good: mode never,
// or mode limited with every attempt used (count at least attempts). Only
// a start on request or a change of the service brings it back, so no
// restart is due: a view of such a failed service has no next_eligible.
bool restarts_used_up(const RestartConfig& config, const RestartInfo& record);

// Whether a healthy check at `now` ends the record: it is not zero and the
// last restart (when one is stamped) lies at least max_delay back.
bool healthy_check_resets(const RestartInfo& record, const RestartConfig& config, Timestamp now);

// Whether an unhealthy outcome stored for `instance` says something about the
// service: not an http or tcp probe of an instance without a port to probe.
bool health_outcome_applies(const ServiceInstance& instance, const HealthCheckConfig& config);

// Whether the stored failures have reached the configured `retries` (0, which
// means unlimited, never does).
bool health_retries_reached(const HealthInfo& health, const HealthCheckConfig& config);

}  // namespace zorvane::reconciler
