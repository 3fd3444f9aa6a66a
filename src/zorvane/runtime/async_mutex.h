// AsyncMutex: a FIFO mutual-exclusion lock for coroutines. Waiting suspends the
// coroutine, never a thread; the guard unlocks when it goes out of scope.
//
//   AsyncMutex mu;
//   awaitable<Result<void>> bump() {
//     ZORVANE_CO_TRY_ASSIGN(auto guard, co_await mu.lock());
//     ...                                  // exclusive until `guard` dies
//     co_return ok();
//   }
//
// lock() fails only with cancelled_error() (is_cancelled), when the awaiting
// coroutine is cancelled while it waits (a `||`, with_timeout, an abort): the
// wait then leaves the queue at once and is never granted afterwards. Waiters
// are served in arrival order and resume on their own executor. Thread-safe.
// The mutex must outlive its guards and waits.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <optional>

#include "zorvane/result.h"
#include "zorvane/runtime/wait_queue.h"

namespace zorvane::runtime {

class AsyncMutex : public detail::WaitQueue {
 public:
  // Holds the lock; unlocks when destroyed or on release().
  class Guard : public detail::Grant {
   public:
    Guard() = default;
    using detail::Grant::Grant;
  };

  AsyncMutex() = default;
  ~AsyncMutex() = default;

  boost::asio::awaitable<Result<Guard>> lock();
  // The lock when it is free and nobody waits for it.
  std::optional<Guard> try_lock();
  bool is_locked() const;

 private:
  bool try_take_locked(int) override;
  void give_back_locked(int) override;

  bool locked_ = false;
};

}  // namespace zorvane::runtime
