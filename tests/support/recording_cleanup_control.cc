/*
 * Each stop request is recorded first, then may wait at a gate, and ends with a preset failure,
 * plain success or the outcome of stop_process. One mutex guards the records, counters and
 * settings, and it is released before every co_await, so a test's thread can inspect or release
 * stops while they are suspended. The per-name service locks are separate async mutexes that stay
 * held across suspension.
 */
#include "support/recording_cleanup_control.h"

#include <algorithm>

#include "zorvane/reconciler/controller/process_termination.h"

namespace zorvane::testing {
namespace {

class MutexLock final : public reconciler::CleanupControl::Lock {
 public:
  explicit MutexLock(runtime::AsyncMutex::Guard guard) : guard_(std::move(guard)) {}

 private:
  runtime::AsyncMutex::Guard guard_;
};

}  // namespace

void RecordingCleanupControl::fail_stops(std::string name, std::string message) {
  std::lock_guard lock(mu_);
  stop_failures_.insert_or_assign(std::move(name), std::move(message));
}

runtime::AsyncMutex& RecordingCleanupControl::mutex(const std::string& name) {
  std::lock_guard lock(mu_);
  auto& slot = mutexes_[name];
  // A slot is made on first use and not erased, so the returned reference stays valid after mu_ is
  // released, for as long as this object lives.
  if (!slot) slot = std::make_unique<runtime::AsyncMutex>();
  return *slot;
}

void RecordingCleanupControl::hold_stops() {
  std::lock_guard lock(mu_);
  gate_.emplace();
}

void RecordingCleanupControl::release_stops() {
  std::lock_guard lock(mu_);
  if (gate_) gate_->cancel();
}

size_t RecordingCleanupControl::stops_held() const {
  std::lock_guard lock(mu_);
  return held_;
}

size_t RecordingCleanupControl::most_stops_held() const {
  std::lock_guard lock(mu_);
  return most_held_;
}

size_t RecordingCleanupControl::most_stops_at_once() const {
  std::lock_guard lock(mu_);
  return most_running_;
}

std::vector<RecordingCleanupControl::Stop> RecordingCleanupControl::stops() const {
  std::lock_guard lock(mu_);
  return stops_;
}

std::vector<std::string> RecordingCleanupControl::locked() const {
  std::lock_guard lock(mu_);
  return locked_;
}

boost::asio::awaitable<Result<std::unique_ptr<reconciler::CleanupControl::Lock>>>
RecordingCleanupControl::lock_service(std::string name) {
  runtime::AsyncMutex& mu = mutex(name);
  // The wait happens without mu_, since the current holder of this name may need other methods
  // here before it lets go. The name is recorded only after the grant, so a failed wait leaves no
  // entry in locked_.
  ZORVANE_CO_TRY_ASSIGN(runtime::AsyncMutex::Guard guard, co_await mu.lock());
  {
    std::lock_guard lock(mu_);
    locked_.push_back(name);
  }
  std::unique_ptr<Lock> held = std::make_unique<MutexLock>(std::move(guard));
  co_return held;
}

boost::asio::awaitable<Result<void>> RecordingCleanupControl::stop_process_group(std::string name, uint32_t pid,
                                                                                 std::chrono::nanoseconds grace) {
  std::optional<std::string> failure;
  std::optional<runtime::CancelToken> gate;
  {
    std::lock_guard lock(mu_);
    // The record and the copies of the failure and the gate are taken under one lock. A stop
    // therefore keeps the settings it started with: fail_stops called while it waits changes only
    // later stops.
    stops_.push_back({name, pid, grace});
    if (auto it = stop_failures_.find(name); it != stop_failures_.end()) failure = it->second;
    gate = gate_;
    if (gate) most_held_ = std::max(most_held_, ++held_);
    // The peak is kept apart from the current count: two overlapping stops take running_ to 1 and
    // then 2, and most_running_ stays 2 after both have ended.
    most_running_ = std::max(most_running_, ++running_);
  }
  // A destructor lowers running_, so every return below and an exception are covered alike.
  struct Ending {
    RecordingCleanupControl* self;
    ~Ending() {
      std::lock_guard lock(self->mu_);
      --self->running_;
    }
  } ending{this};
  if (gate) {
    const Result<void> released = co_await gate->async_wait();
    // This lock must end with the block: Ending takes the same non-recursive mutex on the way out
    // and would deadlock if it were still held.
    std::lock_guard lock(mu_);
    --held_;
    if (!released) co_return released.error();
  }
  if (failure) co_return ZorvaneError::service_control(*failure);
  if (system_ == nullptr) co_return ok();
  co_return co_await reconciler::stop_process(*system_, name, pid, grace);
}

void RecordingCleanupControl::reap_here(const std::string& name, uint32_t pid, bool waiting) {
  std::lock_guard lock(mu_);
  if (waiting) {
    reaped_.insert_or_assign(name, pid);
  } else if (reaped_.erase(name) > 0) {
    ++ends_;
  }
}

bool RecordingCleanupControl::reaped_here(std::string_view name, uint32_t pid) const {
  std::lock_guard lock(mu_);
  const auto it = reaped_.find(name);
  return it != reaped_.end() && it->second == pid;
}

std::uint64_t RecordingCleanupControl::reaped_ends() const {
  std::lock_guard lock(mu_);
  return ends_;
}

}  // namespace zorvane::testing
