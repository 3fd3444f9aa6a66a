/*
 * Keeps one flag, locked_, as the whole lock state: the base queue handles waiting, the two hooks
 * set and clear the flag, and a successful acquire is wrapped in a Guard.
 */
#include "zorvane/runtime/async_mutex.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "zorvane/runtime/errors.h"

namespace zorvane::runtime {

boost::asio::awaitable<Result<AsyncMutex::Guard>> AsyncMutex::lock() {
  if (try_acquire(0)) co_return Guard(this, 0);
  // Reached only when the lock could not be taken at once. as_tuple delivers a failed wait as ec
  // instead of throwing.
  auto [ec] = co_await async_acquire(0, boost::asio::as_tuple(boost::asio::use_awaitable));
  if (ec) co_return cancelled_error();
  co_return Guard(this, 0);
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  if (!try_acquire(0)) return std::nullopt;
  return Guard(this, 0);
}

bool AsyncMutex::is_locked() const {
  std::lock_guard lock(mu_);
  return locked_;
}

bool AsyncMutex::try_take_locked(int) {
  if (locked_) return false;
  locked_ = true;
  return true;
}

void AsyncMutex::give_back_locked(int) { locked_ = false; }

}  // namespace zorvane::runtime
