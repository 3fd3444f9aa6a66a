// The FIFO of waiters shared by the kit's locks, semaphore and cancellation
// token. Internal to the kit: each primitive says, through two small hooks,
// what a request takes and what a release gives back; the queue does the rest.
//
// Guarantees every primitive inherits:
// - FIFO: a request is granted at once only when nobody is queued before it.
// - A cancelled wait (per-operation cancellation slot) leaves the queue at
//   once, completes with operation_aborted, and is never granted later.
// - A grant that races a cancellation (the waiter was granted, its completion
//   not yet run, when the cancel arrived) is given back and the waiter is told
//   operation_aborted.
// - Completions are posted to the waiter's executor, never run inline and
//   never under the queue's mutex.
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/system/error_code.hpp>

#include <atomic>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

#include "zorvane/runtime/one_shot.h"

namespace zorvane::runtime::detail {

class WaitQueue;

// One pending request of a waiter.
class Waiter : public std::enable_shared_from_this<Waiter> {
 public:
  using Handler = OneShot<boost::system::error_code>::Handler;

  template <class ConcreteHandler>
  Waiter(WaitQueue& owner, int tag, ConcreteHandler&& handler)
      : owner_(&owner), tag_(tag), done_(std::forward<ConcreteHandler>(handler)) {}

 private:
  friend class WaitQueue;
  struct CancelHandler;

  // Posts the completion: granted (empty code) or aborted.
  void finish(boost::system::error_code ec);

  std::atomic<WaitQueue*> owner_;  // null once the queue is gone
  const int tag_;
  OneShot<boost::system::error_code> done_;
  std::atomic<bool> cancel_requested_{false};
  // Guarded by the owner's mutex.
  bool queued_ = false;
  std::list<std::shared_ptr<Waiter>>::iterator pos_;
};

// A grant held by its owner: gives it back when destroyed (RAII), or earlier
// through release(). Movable, not copyable.
class Grant {
 public:
  Grant() = default;
  Grant(WaitQueue* queue, int tag) : queue_(queue), tag_(tag) {}
  Grant(Grant&& other) noexcept : queue_(std::exchange(other.queue_, nullptr)), tag_(other.tag_) {}
  Grant& operator=(Grant&& other) noexcept;
  Grant(const Grant&) = delete;
  Grant& operator=(const Grant&) = delete;
  ~Grant() { release(); }

  // True while something is held.
  bool held() const { return queue_ != nullptr; }
  explicit operator bool() const { return held(); }
  // Gives the grant back now; later calls do nothing.
  void release();

 private:
  WaitQueue* queue_ = nullptr;
  int tag_ = 0;
};

class WaitQueue {
 public:
  WaitQueue(const WaitQueue&) = delete;
  WaitQueue& operator=(const WaitQueue&) = delete;

  // Number of queued waiters (for tests and diagnostics).
  std::size_t waiting() const;

 protected:
  WaitQueue() = default;
  // Waits still queued are completed with operation_aborted.
  ~WaitQueue();

  // Under the mutex: takes what a request with this tag asks for when it is
  // available now, returning true; otherwise false, changing nothing.
  virtual bool try_take_locked(int tag) = 0;
  // Under the mutex: gives back what a request with this tag took.
  virtual void give_back_locked(int tag) = 0;

  // Takes at once when nobody is queued and it is available.
  bool try_acquire(int tag);

  // Gives back what `tag` took and grants the waiters that can now proceed.
  void release(int tag);

  // Runs `change` under the mutex, then grants the waiters that can now proceed.
  template <class Fn>
  void modify(Fn change) {
    std::vector<std::shared_ptr<Waiter>> granted;
    {
      std::lock_guard lock(mu_);
      change();
      grant_locked(granted);
    }
    wake(granted);
  }

  // The asynchronous request: completes with an empty error code once granted
  // (the grant then belongs to the waiter), with operation_aborted when
  // cancelled or when the queue is destroyed first.
  template <class Token>
  auto async_acquire(int tag, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [this, tag](auto handler) { enqueue(std::make_shared<Waiter>(*this, tag, std::move(handler))); }, token);
  }

  mutable std::mutex mu_;

 private:
  friend class Waiter;
  friend class Grant;

  void enqueue(std::shared_ptr<Waiter> waiter);
  void cancel(Waiter& waiter);
  // Under the mutex: dequeues, in order, every front waiter whose request can
  // now be taken.
  void grant_locked(std::vector<std::shared_ptr<Waiter>>& granted);
  static void wake(std::vector<std::shared_ptr<Waiter>>& granted);

  std::list<std::shared_ptr<Waiter>> queue_;
};

}  // namespace zorvane::runtime::detail
