// The shell's waits (the 200 ms before detection, the 500 ms between agent
// probes, the 3 s before an error dialog) go through a Clock, so tests can
// run them at once and see which waits were made.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>

#include "zorvane/result.h"

namespace zorvane::desktop {

class Clock {
 public:
  virtual ~Clock() = default;
  // Waits for `duration`; fails only with the runtime's cancelled error when
  // the waiting coroutine is cancelled.
  virtual boost::asio::awaitable<Result<void>> sleep(std::chrono::milliseconds duration) = 0;
};

// Real time, on the runtime's timers.
class RuntimeClock final : public Clock {
 public:
  boost::asio::awaitable<Result<void>> sleep(std::chrono::milliseconds duration) override;
};

}  // namespace zorvane::desktop
