// What the probes of the health checker share: the millisecond form of a
// time-out, the level of a pass line, and the flag that tells blocking work
// its check has been abandoned.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "zorvane/log/log.h"
#include "zorvane/reconciler/state/status.h"

namespace zorvane::reconciler::health_detail {

// Whole milliseconds, fractions dropped; 0 for a negative duration.
inline std::uint64_t whole_millis(std::chrono::nanoseconds d) {
  return d.count() <= 0 ? 0 : static_cast<std::uint64_t>(d.count() / 1000000);
}

// The level of a probe's "... health check passed" line: INFO when it tells
// something new (the instance's record was not healthy), DEBUG when the
// service was healthy already, so that a healthy fleet checked every few
// seconds writes nothing.
inline log::Level passed_level(const ServiceInstance& instance) {
  return instance.status.health.status.is_healthy() ? log::Level::Debug : log::Level::Info;
}

// Owned by the awaiting probe, shared with the job it hands to the blocking
// pool. Raised when the probe's frame goes away, however that happens (it
// finished, or its caller abandoned it), so a job still running gives up.
class AbandonFlag {
 public:
  AbandonFlag() : flag_(std::make_shared<std::atomic<bool>>(false)) {}
  ~AbandonFlag() { flag_->store(true); }
  AbandonFlag(const AbandonFlag&) = delete;
  AbandonFlag& operator=(const AbandonFlag&) = delete;

  std::shared_ptr<const std::atomic<bool>> shared() const { return flag_; }

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
};

}  // namespace zorvane::reconciler::health_detail
