// CancelToken: a shared, one-way "stop" flag that coroutines can wait on.
// Copies share one state: cancelling any copy cancels them all. cancel() is
// idempotent; once cancelled, a token stays cancelled.
//
//   CancelToken token;                      // give copies to the loops
//   co_spawn(ex, loop(token), detached);
//   ...
//   token.cancel();                         // every async_wait() completes
//
//   // inside a loop: wait for the next tick or for the stop signal
//   auto next = co_await (token.async_wait() || timer.tick());
//   if (next.index() == 0) co_return;       // cancelled
//
// async_wait() completes with ok() when the token is (or already was)
// cancelled, and with cancelled_error() (is_cancelled) when the waiting
// coroutine itself is cancelled first; such a wait leaves nothing behind.
// Thread-safe.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>

#include "zorvane/result.h"

namespace zorvane::runtime {

class CancelToken {
 public:
  CancelToken();

  void cancel() const;
  bool is_cancelled() const;
  boost::asio::awaitable<Result<void>> async_wait() const;
  // Coroutines currently waiting (for tests and diagnostics).
  std::size_t waiting() const;

  // True when both share one state.
  bool operator==(const CancelToken& other) const { return state_ == other.state_; }

 private:
  class State;
  std::shared_ptr<State> state_;
};

}  // namespace zorvane::runtime
