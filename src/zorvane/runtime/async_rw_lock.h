// AsyncRwLock: a FIFO reader-writer lock for coroutines. Readers share the
// lock, a writer holds it alone. Requests are served in arrival order: a
// queued writer blocks the readers that come after it, so writers never
// starve; consecutive readers at the front of the queue are let in together.
//
//   AsyncRwLock lock;
//   ZORVANE_CO_TRY_ASSIGN(auto shared, co_await lock.read());   // many at once
//   ZORVANE_CO_TRY_ASSIGN(auto sole, co_await lock.write());    // alone
//
// read() and write() fail only with cancelled_error() (is_cancelled) when the
// awaiting coroutine is cancelled while it waits; the wait leaves the queue at
// once (and readers behind a cancelled writer are let in). Thread-safe. The
// lock must outlive its guards and waits.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <optional>

#include "zorvane/result.h"
#include "zorvane/runtime/wait_queue.h"

namespace zorvane::runtime {

class AsyncRwLock : public detail::WaitQueue {
 public:
  class ReadGuard : public detail::Grant {
   public:
    ReadGuard() = default;
    using detail::Grant::Grant;
  };
  class WriteGuard : public detail::Grant {
   public:
    WriteGuard() = default;
    using detail::Grant::Grant;
  };

  AsyncRwLock() = default;
  ~AsyncRwLock() = default;

  boost::asio::awaitable<Result<ReadGuard>> read();
  boost::asio::awaitable<Result<WriteGuard>> write();
  std::optional<ReadGuard> try_read();
  std::optional<WriteGuard> try_write();

  std::size_t readers() const;
  bool has_writer() const;

 private:
  static constexpr int kRead = 0;
  static constexpr int kWrite = 1;

  bool try_take_locked(int tag) override;
  void give_back_locked(int tag) override;

  std::size_t readers_ = 0;
  bool writer_ = false;
};

}  // namespace zorvane::runtime
