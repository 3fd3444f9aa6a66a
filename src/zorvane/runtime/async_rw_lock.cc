/*
 * Tracks a reader count and a writer flag, with shared and exclusive requests going through one
 * queue. The tag passed to the acquire also goes into the guard, so that the release can undo the
 * matching half of the state.
 */
#include "zorvane/runtime/async_rw_lock.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "zorvane/runtime/errors.h"

namespace zorvane::runtime {

boost::asio::awaitable<Result<AsyncRwLock::ReadGuard>> AsyncRwLock::read() {
  if (try_acquire(kRead)) co_return ReadGuard(this, kRead);
  auto [ec] = co_await async_acquire(kRead, boost::asio::as_tuple(boost::asio::use_awaitable));
  // No guard is built here, so a cancelled wait has nothing to give back.
  if (ec) co_return cancelled_error();
  co_return ReadGuard(this, kRead);
}

boost::asio::awaitable<Result<AsyncRwLock::WriteGuard>> AsyncRwLock::write() {
  if (try_acquire(kWrite)) co_return WriteGuard(this, kWrite);
  auto [ec] = co_await async_acquire(kWrite, boost::asio::as_tuple(boost::asio::use_awaitable));
  if (ec) co_return cancelled_error();
  co_return WriteGuard(this, kWrite);
}

std::optional<AsyncRwLock::ReadGuard> AsyncRwLock::try_read() {
  if (!try_acquire(kRead)) return std::nullopt;
  return ReadGuard(this, kRead);
}

std::optional<AsyncRwLock::WriteGuard> AsyncRwLock::try_write() {
  if (!try_acquire(kWrite)) return std::nullopt;
  return WriteGuard(this, kWrite);
}

std::size_t AsyncRwLock::readers() const {
  std::lock_guard lock(mu_);
  return readers_;
}

bool AsyncRwLock::has_writer() const {
  std::lock_guard lock(mu_);
  return writer_;
}

// Keeps writer_ and a non-zero readers_ from ever holding together: with two readers inside,
// another read makes it three, while a write is refused until readers_ is 0. A refusal changes
// nothing.
bool AsyncRwLock::try_take_locked(int tag) {
  if (writer_) return false;
  if (tag == kRead) {
    ++readers_;
    return true;
  }
  if (readers_ > 0) return false;
  writer_ = true;
  return true;
}

void AsyncRwLock::give_back_locked(int tag) {
  if (tag == kRead) {
    --readers_;
  } else {
    writer_ = false;
  }
}

}  // namespace zorvane::runtime
