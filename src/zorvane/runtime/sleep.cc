/*
 * Waits on a timer held in the coroutine's own frame and reports a failed wait as a
 * cancelled_error() result.
 */
#include "zorvane/runtime/sleep.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "zorvane/runtime/errors.h"
#include "zorvane/runtime/saturating_time.h"

namespace zorvane::runtime {

boost::asio::awaitable<Result<void>> sleep_until(std::chrono::steady_clock::time_point deadline) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, deadline);
  // as_tuple returns the error code as a value, so cancellation reaches the check below instead of
  // throwing.
  auto [ec] = co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  if (ec) co_return cancelled_error();
  co_return ok();
}

boost::asio::awaitable<Result<void>> sleep_for(std::chrono::steady_clock::duration duration) {
  // Not a coroutine: the deadline is fixed at the call, not at the co_await.
  return sleep_until(add(std::chrono::steady_clock::now(), duration));
}

}  // namespace zorvane::runtime
