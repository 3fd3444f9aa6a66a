/*
 * Counts free permits in available_: a grant takes one, a returned Permit adds it back, and
 * requests that find none wait in the base queue.
 */
#include "zorvane/runtime/async_semaphore.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "zorvane/runtime/errors.h"

namespace zorvane::runtime {

boost::asio::awaitable<Result<AsyncSemaphore::Permit>> AsyncSemaphore::acquire() {
  // The qualifier is needed because the try_acquire() declared in this class hides the base
  // overload that takes a tag.
  if (WaitQueue::try_acquire(0)) co_return Permit(this, 0);
  auto [ec] = co_await async_acquire(0, boost::asio::as_tuple(boost::asio::use_awaitable));
  if (ec) co_return cancelled_error();
  co_return Permit(this, 0);
}

std::optional<AsyncSemaphore::Permit> AsyncSemaphore::try_acquire() {
  if (!WaitQueue::try_acquire(0)) return std::nullopt;
  return Permit(this, 0);
}

std::size_t AsyncSemaphore::available() const {
  std::lock_guard lock(mu_);
  return available_;
}

bool AsyncSemaphore::try_take_locked(int) {
  // Checked first because the count is unsigned and would wrap below zero.
  if (available_ == 0) return false;
  --available_;
  return true;
}

void AsyncSemaphore::give_back_locked(int) { ++available_; }

}  // namespace zorvane::runtime
