// A Pacer whose clock moves only when the code under test pauses: pauses
// return at once, so stops and port waits run their whole schedule without
// waiting. For one task at a time.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <vector>

#include "zorvane/reconciler/controller/process_termination.h"

namespace zorvane::testing {

class FakePacer final : public reconciler::Pacer {
 public:
  std::vector<std::chrono::nanoseconds> pauses;
  std::function<void(size_t)> on_pause;  // after the n-th pause (from 1)
  std::optional<size_t> cancel_at;       // this pause fails as a cancelled wait would
  // Each pause moves the clock by at least this much: a wait that checks the
  // real system between its pauses then makes fewer checks, each of which
  // may be slow on a busy machine.
  std::chrono::nanoseconds min_step{0};

  boost::asio::awaitable<Result<void>> pause(std::chrono::nanoseconds d) override {
    pauses.push_back(d);
    if (cancel_at == pauses.size()) co_return ZorvaneError::timeout("cancelled");
    clock_ += std::max(d, min_step);
    if (on_pause) on_pause(pauses.size());
    co_return ok();
  }
  std::chrono::steady_clock::time_point now() override { return clock_; }
  std::chrono::nanoseconds elapsed() const { return clock_.time_since_epoch(); }

 private:
  std::chrono::steady_clock::time_point clock_{};
};

}  // namespace zorvane::testing
