// Health checking: one probe of a running instance by the method its health
// settings name (HTTP, TCP, a command, or a pattern in its standard-output
// log), turned into the instance's next HealthInfo; and whether a check is
// due. Every event is logged under "zorvane::reconciler::health".
//
//   HealthChecker checker;
//   if (checker.should_check(marker.health, service.health_check)) {
//     Result<HealthInfo> next = co_await checker.check(instance, service.health_check);
//     if (next) { marker.health = *next; ... save ... }   // an error leaves the stored record as it was
//   }
//
// Trouble with the service itself is data, never an error: a failed probe
// gives the status unhealthy with a reason text. A probe that passes logs
// INFO "... health check passed" when the instance was not healthy before,
// DEBUG when it was (a healthy service checked again tells nothing new). `check` fails only when a
// probe cannot be carried out at all (the HTTP client cannot be built, the log
// file cannot be opened or read).
//
// The checker keeps no state (a pass's reading of the listeners is the
// caller's); any number of checks may run at once. A caller
// may abandon a check at any waiting point (a time-out of its own, the
// cancellation of its task): blocking work on the pool is told to give up, a
// probe command is killed with its process group and reaped, and nothing is
// returned. Only the awaiting coroutine's own arguments are borrowed; what the
// blocking pool touches is copied.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zorvane/log/log.h"
#include "zorvane/manifest/health_check.h"
#include "zorvane/reconciler/health/listener_reading.h"
#include "zorvane/reconciler/state/status.h"
#include "zorvane/reconciler/state/types.h"
#include "zorvane/result.h"
#include "zorvane/utils/timestamp.h"

namespace zorvane::reconciler {

using manifest::HealthCheckConfig;

class HealthChecker {
 public:
  // The fallbacks of texts that do not parse.
  static constexpr std::chrono::seconds kDefaultTimeout{3};
  static constexpr std::chrono::seconds kDefaultInterval{10};

  // Runs the one probe the method names, bounded by the configured time-out
  // (3 s when it does not parse; the log-pattern probe has no bound), logs
  // DEBUG "Health check completed" and returns the next record: the probe's
  // status, last_check now, next_check from calculate_next_check, and the
  // instance's failure count plus one (unhealthy) or 0 (healthy). A probe's
  // error is returned unchanged. Both arguments must outlive the await.
  // `listeners`, the reading of a pass (listener_reading.h), answers a TCP
  // check whose port it lists without a connect; it must outlive the await.
  boost::asio::awaitable<Result<HealthInfo>> check(const ServiceInstance& instance, const HealthCheckConfig& config,
                                                   ListenerReading* listeners = nullptr) const;

  // True when `next_check` is absent or at or before now. Reads nothing of
  // the configuration. Logs one DEBUG event.
  bool should_check(const HealthInfo& health, const HealthCheckConfig& config) const;
  bool should_check(const HealthInfo& health, const HealthCheckConfig& config, Timestamp now) const;

  // Now plus the configured interval (10 s when it does not parse), clamped
  // to the latest representable time instead of overflowing.
  Timestamp calculate_next_check(const HealthCheckConfig& config) const;
  Timestamp calculate_next_check(const HealthCheckConfig& config, Timestamp now) const;

 private:
  using ProbeOutcome = Result<HealthStatus>;

  // health_http.cc
  boost::asio::awaitable<ProbeOutcome> check_http(const ServiceInstance& instance,
                                                  const std::optional<std::string>& url,
                                                  const std::vector<std::uint16_t>& expected,
                                                  std::chrono::nanoseconds timeout) const;
  // health_tcp.cc
  boost::asio::awaitable<ProbeOutcome> check_tcp(const ServiceInstance& instance, std::optional<std::uint16_t> port,
                                                 std::chrono::nanoseconds timeout, ListenerReading* listeners) const;
  // health_exec.cc
  // `passed`: the level of its pass line (health_detail::passed_level).
  boost::asio::awaitable<ProbeOutcome> check_exec(const std::vector<std::string>& command,
                                                  std::int32_t expected_exit_code, std::chrono::nanoseconds timeout,
                                                  log::Level passed) const;
  // health_log_pattern.cc
  boost::asio::awaitable<ProbeOutcome> check_log_pattern(const ServiceInstance& instance, const std::string& pattern,
                                                         bool indicates_health) const;
};

}  // namespace zorvane::reconciler
