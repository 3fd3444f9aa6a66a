// with_timeout: awaits an operation for at most a duration.
//
//   std::optional<Result<Guard>> g = co_await with_timeout(2s, mu.lock());
//   if (!g) { ... timed out: the lock wait was cancelled and has left the queue ... }
//
//   bool done = co_await with_timeout(10s, pass());   // awaitable<void>: true when it finished
//
// The operation runs as a child of the calling coroutine on the same executor
// when that is a strand (a task's), else on a strand of its own.
// When the time runs out first, the operation is cancelled and with_timeout
// returns as soon as the operation has honoured that (every wait of the kit
// does at once) with std::nullopt (false for void). When the operation ends
// first, the timer is cancelled and its result is returned. An exception
// escaping the operation is rethrown at once (it does not wait for the timer).
// When the calling coroutine is itself cancelled, both are cancelled and the
// operation's own outcome is returned (usually a cancelled_error()).
// The duration saturates: any value, however large, is valid.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <exception>
#include <optional>
#include <utility>

#include "zorvane/runtime/awaitable_traits.h"
#include "zorvane/runtime/saturating_time.h"
#include "zorvane/runtime/strand.h"

namespace zorvane::runtime {

namespace detail {

inline boost::asio::awaitable<bool> wrap_void(boost::asio::awaitable<void> op) {
  co_await std::move(op);
  co_return true;
}

// Races `op` (whose result is an optional or a bool, empty meaning "did not
// finish") against a timer.
template <class R>
boost::asio::awaitable<R> race_timer(std::chrono::steady_clock::duration limit, boost::asio::awaitable<R> op) {
  // The group's branches complete one at a time: a parallel group's
  // cancellation of the other branch is not safe from two threads at once.
  auto ex = serialized(co_await boost::asio::this_coro::executor);
  boost::asio::steady_timer timer(ex, add(std::chrono::steady_clock::now(), limit));
  auto [order, error, result, timer_ec] =
      co_await boost::asio::experimental::make_parallel_group(
          boost::asio::co_spawn(ex, std::move(op), boost::asio::deferred), timer.async_wait(boost::asio::deferred))
          .async_wait(boost::asio::experimental::wait_for_one(), boost::asio::deferred);
  // The timer fired first: a time-out, unless the timer was only cancelled
  // (our caller is being cancelled), when the operation's outcome counts.
  const bool timed_out = order[0] == 1 && !timer_ec;
  if (timed_out) co_return R{};
  if (error) std::rethrow_exception(error);
  co_return std::move(result);
}

}  // namespace detail

template <class T>
boost::asio::awaitable<std::optional<T>> with_timeout(std::chrono::steady_clock::duration limit,
                                                      boost::asio::awaitable<T> op) {
  return detail::race_timer(limit, detail::wrap_optional(std::move(op)));
}

inline boost::asio::awaitable<bool> with_timeout(std::chrono::steady_clock::duration limit,
                                                 boost::asio::awaitable<void> op) {
  return detail::race_timer(limit, detail::wrap_void(std::move(op)));
}

}  // namespace zorvane::runtime
