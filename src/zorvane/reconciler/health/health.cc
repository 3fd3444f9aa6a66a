/*
 * Runs the configured probe of a service and turns its outcome into the health record to store
 * next. The check picks one of four probe kinds, waits for it, and derives the failure count and
 * the next due time from the result. The due time it returns is what should_check later compares
 * with the clock. Nothing is written to the instance, so the caller has to store the record for
 * the failure count to grow.
 */
#include "zorvane/reconciler/health/health.h"

#include <algorithm>
#include <chrono>
#include <limits>

#include "zorvane/log/log.h"
#include "zorvane/reconciler/health/health_support.h"
#include "zorvane/reconciler/health/log_targets.h"
#include "zorvane/runtime/errors.h"
#include "zorvane/utils/duration.h"

namespace zorvane::reconciler {
using manifest::HealthCheckConfig;
using manifest::HealthCheckMethod;

namespace {

// The value of the log field `method`.
std::string_view method_log_name(const HealthCheckMethod& method) {
  if (method.http()) return "http";
  if (method.tcp()) return "tcp";
  if (method.exec()) return "exec";
  return "log_pattern";
}

// Whole seconds from `from` to `to`, fraction cut off, computed without
// overflow for any two instants.
std::int64_t whole_seconds_between(Timestamp from, Timestamp to) {
  // From 10.9 s to 12.1 s this gives 2,000,000,000 - 800,000,000 = 1,200,000,000 ns, hence 1
  // second. In 64 bits the product would overflow for spans of about three centuries.
  const __int128 ns = (static_cast<__int128>(to.seconds_since_epoch()) - from.seconds_since_epoch()) * 1000000000 +
                      (static_cast<__int128>(to.subsecond_nanos()) - from.subsecond_nanos());
  return static_cast<std::int64_t>(ns / 1000000000);
}

}  // namespace

boost::asio::awaitable<Result<HealthInfo>> HealthChecker::check(const ServiceInstance& instance,
                                                                const HealthCheckConfig& config,
                                                                ListenerReading* listeners) const {
  const std::chrono::nanoseconds timeout = config.timeout_duration().value_or(kDefaultTimeout);
  const auto started = std::chrono::steady_clock::now();

  const HealthCheckMethod& method = config.method;
  std::optional<ProbeOutcome> outcome;
  if (const auto* http = method.http()) {
    std::optional<std::string> url;
    // Without a known port the URL stays empty, and the probe is still called with it.
    if (instance.status.port) url = method.http_url(*instance.status.port);
    const std::vector<std::uint16_t> expected = http->expected_status.value_or(std::vector<std::uint16_t>{200});
    outcome.emplace(co_await check_http(instance, url, expected, timeout));
  } else if (const auto* tcp = method.tcp()) {
    // A port in the check's own configuration wins over the port of the instance; both may be
    // absent.
    const std::optional<std::uint16_t> port = tcp->port ? tcp->port : instance.status.port;
    outcome.emplace(co_await check_tcp(instance, port, timeout, listeners));
  } else if (const auto* exec = method.exec()) {
    outcome.emplace(co_await check_exec(exec->command, exec->expected_exit_code.value_or(0), timeout,
                                        health_detail::passed_level(instance)));
  } else {
    // Reached when the three kinds above do not apply, so a new kind of method needs its own
    // branch before this one.
    const auto* pattern = method.log_pattern();
    outcome.emplace(co_await check_log_pattern(instance, pattern->pattern, pattern->indicates_health));
  }

  // An abandoned check has no outcome to report.
  if (!outcome->ok() && runtime::is_cancelled(outcome->error())) co_return std::move(*outcome).error();

  // Comes before the error return below, so a check that failed to run is timed in the log as
  // well.
  if (log::enabled(log::Level::Debug)) {
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    log::debug(kHealthTarget, "Health check completed",
               {{"service", instance.service.name},
                {"method", method_log_name(method)},
                {"elapsed_ms", static_cast<std::uint64_t>(elapsed.count())}});
  }

  // A check that could not run yields no record, so it neither raises nor resets the failure
  // count.
  if (!outcome->ok()) co_return std::move(*outcome).error();

  HealthInfo next;
  next.status = std::move(*outcome).value();
  next.last_check = utc_now();
  // Counted from the end of the probe: with a 30 s interval and a 4 s probe, the next check falls
  // due 34 s after this one began.
  next.next_check = calculate_next_check(config);
  // Two earlier failures and an unhealthy result make 3; any other status sets the count back to
  // 0.
  next.consecutive_failures = next.status.is_unhealthy() ? instance.status.health.consecutive_failures + 1 : 0;
  co_return next;
}

bool HealthChecker::should_check(const HealthInfo& health, const HealthCheckConfig& config) const {
  return should_check(health, config, utc_now());
}

// The configuration is not consulted, so a changed interval takes effect only once the next check
// has set a new due time.
bool HealthChecker::should_check(const HealthInfo& health, const HealthCheckConfig&, Timestamp now) const {
  // Asked of every service at every pass: its times are written only for a reader.
  const bool told = log::enabled(log::Level::Debug);
  if (!health.next_check) {
    log::debug(kHealthTarget, "No next_check time set, health check should be performed");
    return true;
  }
  const Timestamp next = *health.next_check;
  // The due instant itself counts as due.
  if (now >= next) {
    if (told) {
      log::debug(kHealthTarget, "Health check is due",
                 {{"next_check", format_utc_display(next)}, {"now", format_utc_display(now)}});
    }
    return true;
  }
  if (told) {
    log::debug(kHealthTarget, "Health check not yet due",
               {{"next_check", format_utc_display(next)},
                {"now", format_utc_display(now)},
                {"seconds_until", whole_seconds_between(now, next)}});
  }
  return false;
}

Timestamp HealthChecker::calculate_next_check(const HealthCheckConfig& config) const {
  return calculate_next_check(config, utc_now());
}

Timestamp HealthChecker::calculate_next_check(const HealthCheckConfig& config, Timestamp now) const {
  // An interval that does not parse falls back to the default instead of stopping the checks.
  const std::chrono::nanoseconds interval = parse_duration(config.interval).value_or(kDefaultInterval);
  // An interval of centuries parses; the sum then stops at the last instant
  // a marker can hold and be read back with.
  return now + interval;
}

}  // namespace zorvane::reconciler
