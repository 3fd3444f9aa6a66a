// A ReconcilerLink for tests of the orchestrator's operations: it records
// every manifest handed over and answers is_running as the test sets it.
#pragma once

#include <atomic>
#include <mutex>
#include <vector>

#include "zorvane/orchestrator/reconciler_link.h"

namespace zorvane::testing {

using manifest::Manifest;

class RecordingReconciler : public orchestrator::ReconcilerLink {
 public:
  boost::asio::awaitable<void> hand_over(Manifest processed) override {
    std::lock_guard lock(mu_);
    received_.push_back(std::move(processed));
    co_return;
  }
  boost::asio::awaitable<bool> is_running() override { co_return running_.load(); }

  void set_running(bool running) { running_ = running; }
  std::vector<Manifest> received() const {
    std::lock_guard lock(mu_);
    return received_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Manifest> received_;
  std::atomic<bool> running_{false};
};

}  // namespace zorvane::testing
