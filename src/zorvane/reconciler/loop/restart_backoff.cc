/*
 * Works out how long a failed service waits before its next restart and when its failure record
 * may end. record_restart raises the count first and hands the new value to backoff_after, which
 * parses both durations from the config text on each call. Nothing is stored here, so the wait
 * grows only if the caller passes the returned RestartInfo into the next call. restarts_used_up
 * reads that same count, while health_retries_reached reads a separate failure counter in
 * HealthInfo.
 */
#include "zorvane/reconciler/loop/restart_backoff.h"

#include <algorithm>
#include <limits>

#include "zorvane/runtime/saturating_time.h"
#include "zorvane/utils/duration.h"

namespace zorvane::reconciler {

using manifest::HealthCheckConfig;
using manifest::RestartConfig;
using manifest::RestartMode;

using std::chrono::nanoseconds;

nanoseconds restart_delay(const RestartConfig& config) {
  return parse_duration(config.delay).value_or(std::chrono::seconds(15));
}

nanoseconds restart_max_delay(const RestartConfig& config) {
  return parse_duration(config.max_delay).value_or(std::chrono::minutes(5));
}

nanoseconds backoff_after(const RestartConfig& config, std::uint32_t n) {
  if (n == 0) return nanoseconds::zero();
  const nanoseconds cap = restart_max_delay(config);
  nanoseconds wait = restart_delay(config);
  // Doubling stops as soon as the cap is reached, so the loop is short and
  // never overflows (mul saturates as well).
  for (std::uint32_t i = 1; i < n && wait < cap; ++i) wait = runtime::mul(wait, 2);
  // The last doubling can overshoot: with 15 s and 5 min, n = 6 goes 240 s to 480 s and is cut to
  // 300 s. This also covers a delay that is longer than max_delay from the start.
  return std::min(wait, cap);
}

namespace {
std::uint32_t bump(std::uint32_t v) { return v == std::numeric_limits<std::uint32_t>::max() ? v : v + 1; }
}  // namespace

RestartInfo record_restart(const RestartInfo& before, const RestartConfig& config, Timestamp now) {
  RestartInfo after = before;
  after.count = bump(before.count);
  after.consecutive_failures = bump(before.consecutive_failures);
  after.last_restart = now;
  after.next_eligible = std::min(runtime::add(now, backoff_after(config, after.count)), kLatestStorableTimestamp);
  return after;
}

// In limited mode with attempts 0, a fresh record is already used up, since 0 >= 0.
bool restarts_used_up(const RestartConfig& config, const RestartInfo& record) {
  return config.mode == RestartMode::Never || (config.mode == RestartMode::Limited && record.count >= config.attempts);
}

bool healthy_check_resets(const RestartInfo& record, const RestartConfig& config, Timestamp now) {
  if (record == RestartInfo{}) return false;
  // Without a stamp there is no restart to measure from, so a record that is not zero ends at
  // once.
  if (!record.last_restart) return true;
  return runtime::add(*record.last_restart, restart_max_delay(config)) <= now;
}

bool health_outcome_applies(const ServiceInstance& instance, const HealthCheckConfig& config) {
  if (config.method.http()) return instance.status.port.has_value();
  if (const auto* tcp = config.method.tcp()) return tcp->port.has_value() || instance.status.port.has_value();
  return true;
}

bool health_retries_reached(const HealthInfo& health, const HealthCheckConfig& config) {
  return config.retries > 0 && health.consecutive_failures >= config.retries;
}

}  // namespace zorvane::reconciler
