#include "zorvane/runtime/wait_queue.h"

#include <boost/asio/error.hpp>

namespace zorvane::runtime::detail {

// Lives in the waiter's cancellation slot; holds the waiter weakly so that a
// slot that is never cleared keeps nothing alive.
struct Waiter::CancelHandler {
  std::weak_ptr<Waiter> waiter;

  void operator()(boost::asio::cancellation_type_t type) {
    if (type == boost::asio::cancellation_type::none) return;
    auto w = waiter.lock();
    if (!w) return;
    w->cancel_requested_.store(true);
    if (WaitQueue* owner = w->owner_.load()) owner->cancel(*w);
  }
};

void Waiter::finish(boost::system::error_code ec) {
  done_.complete([self = shared_from_this(), ec](Handler handler) mutable {
    // Runs on the waiter's executor. A grant that a cancellation overtook is
    // given back: the waiter asked to stop waiting and gets nothing.
    if (!ec && self->cancel_requested_.load()) {
      if (WaitQueue* owner = self->owner_.load()) owner->release(self->tag_);
      ec = boost::asio::error::operation_aborted;
    }
    std::move(handler)(ec);
  });
}

Grant& Grant::operator=(Grant&& other) noexcept {
  if (this != &other) {
    release();
    queue_ = std::exchange(other.queue_, nullptr);
    tag_ = other.tag_;
  }
  return *this;
}

void Grant::release() {
  if (WaitQueue* q = std::exchange(queue_, nullptr)) q->release(tag_);
}

WaitQueue::~WaitQueue() {
  std::list<std::shared_ptr<Waiter>> left;
  {
    std::lock_guard lock(mu_);
    left.swap(queue_);
    for (auto& w : left) {
      w->queued_ = false;
      w->owner_.store(nullptr);
    }
  }
  for (auto& w : left) w->finish(boost::asio::error::operation_aborted);
}

std::size_t WaitQueue::waiting() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

bool WaitQueue::try_acquire(int tag) {
  std::lock_guard lock(mu_);
  return queue_.empty() && try_take_locked(tag);
}

void WaitQueue::release(int tag) {
  std::vector<std::shared_ptr<Waiter>> granted;
  {
    std::lock_guard lock(mu_);
    give_back_locked(tag);
    grant_locked(granted);
  }
  wake(granted);
}

void WaitQueue::enqueue(std::shared_ptr<Waiter> waiter) {
  const int tag = waiter->tag_;
  // Connect the slot first: a cancellation arriving from now on either finds
  // the waiter queued or has set the flag checked under the mutex below.
  auto slot = waiter->done_.slot();
  if (slot.is_connected()) slot.template emplace<Waiter::CancelHandler>(Waiter::CancelHandler{waiter});

  boost::system::error_code result;
  {
    std::lock_guard lock(mu_);
    if (queue_.empty() && try_take_locked(tag)) {
      result = {};  // granted at once; the completion is still posted, never run inline
    } else if (waiter->cancel_requested_.load()) {
      result = boost::asio::error::operation_aborted;
    } else {
      waiter->pos_ = queue_.insert(queue_.end(), waiter);
      waiter->queued_ = true;
      return;
    }
  }
  waiter->finish(result);
}

void WaitQueue::cancel(Waiter& waiter) {
  std::vector<std::shared_ptr<Waiter>> granted;
  std::shared_ptr<Waiter> removed;
  {
    std::lock_guard lock(mu_);
    if (!waiter.queued_) return;  // granted already: its completion gives it back
    removed = std::move(*waiter.pos_);
    queue_.erase(waiter.pos_);
    waiter.queued_ = false;
    // A waiter leaving the front may unblock those behind it (readers behind a
    // cancelled writer).
    grant_locked(granted);
  }
  removed->finish(boost::asio::error::operation_aborted);
  wake(granted);
}

void WaitQueue::grant_locked(std::vector<std::shared_ptr<Waiter>>& granted) {
  while (!queue_.empty() && try_take_locked(queue_.front()->tag_)) {
    auto w = std::move(queue_.front());
    queue_.pop_front();
    w->queued_ = false;
    granted.push_back(std::move(w));
  }
}

void WaitQueue::wake(std::vector<std::shared_ptr<Waiter>>& granted) {
  for (auto& w : granted) w->finish({});
}

}  // namespace zorvane::runtime::detail
