// One asynchronous lock per service name, so that operations on one service
// (start, stop, restart, and discovery's clean-up) never interleave, while
// different services proceed at the same time. A name's lock exists while
// someone holds or awaits it. Its place among the other locks, and who takes
// it: orchestrator/lock_order.h.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "zorvane/result.h"
#include "zorvane/runtime/async_mutex.h"

namespace zorvane::reconciler {

// Holds one service's lock until it dies. Move-only.
class ServiceLock {
 public:
  ServiceLock(std::shared_ptr<runtime::AsyncMutex> mutex, runtime::AsyncMutex::Guard guard)
      : mutex_(std::move(mutex)), guard_(std::move(guard)) {}

 private:
  // The mutex outlives the guard that unlocks it (members die in reverse).
  std::shared_ptr<runtime::AsyncMutex> mutex_;
  runtime::AsyncMutex::Guard guard_;
};

class ServiceLocks {
 public:
  // Waits, in arrival order, for the name's lock. Fails only with the
  // runtime's cancelled error when the waiting coroutine is cancelled.
  boost::asio::awaitable<Result<ServiceLock>> lock(std::string name);
  // Names whose lock is held or awaited now.
  std::size_t active() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<runtime::AsyncMutex>, std::less<>> locks_;
};

}  // namespace zorvane::reconciler
