// AsyncSemaphore: N permits handed out in arrival order. A Permit gives its
// permit back when destroyed.
//
//   AsyncSemaphore downloads(3);
//   ZORVANE_CO_TRY_ASSIGN(auto permit, co_await downloads.acquire());
//   ...                                    // at most 3 coroutines in here
//
// acquire() fails only with cancelled_error() (is_cancelled) when the awaiting
// coroutine is cancelled while it waits; the wait leaves the queue at once and
// a permit granted to it in the same instant goes back. Thread-safe. The
// semaphore must outlive its permits and waits.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <optional>

#include "zorvane/result.h"
#include "zorvane/runtime/wait_queue.h"

namespace zorvane::runtime {

class AsyncSemaphore : public detail::WaitQueue {
 public:
  class Permit : public detail::Grant {
   public:
    Permit() = default;
    using detail::Grant::Grant;
  };

  explicit AsyncSemaphore(std::size_t permits) : available_(permits) {}
  ~AsyncSemaphore() = default;

  boost::asio::awaitable<Result<Permit>> acquire();
  std::optional<Permit> try_acquire();
  // Permits not held by anyone right now.
  std::size_t available() const;

 private:
  bool try_take_locked(int) override;
  void give_back_locked(int) override;

  std::size_t available_;
};

}  // namespace zorvane::runtime
