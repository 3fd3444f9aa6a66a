#include "zorvane/runtime/blocking_pool.h"

#include <thread>

#include "zorvane/runtime/runtime.h"

namespace zorvane::runtime {

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::milliseconds idle_time)
    : max_threads_(max_threads == 0 ? 1 : max_threads), idle_time_(idle_time) {}

BlockingPool::~BlockingPool() {
  std::unique_lock lock(mu_);
  ending_ = true;
  // Jobs not started are dropped (what they own is destroyed here, outside
  // the lock); those running finish first.
  std::unique_ptr<Job> dropped = std::move(head_);
  tail_ = nullptr;
  queued_ = 0;
  wake_.notify_all();
  all_gone_.wait(lock, [this] { return threads_ == 0; });
  Handles ended = take_ended();
  lock.unlock();
  for (std::thread& t : ended) t.join();
  while (dropped) dropped = std::move(dropped->next);
}

BlockingPool::Handles BlockingPool::take_ended() {
  Handles ended;
  ended.splice(ended.end(), ended_);
  return ended;
}

void BlockingPool::end_threads() {
  std::unique_lock lock(mu_);
  ++ending_threads_;
  wake_.notify_all();
  all_gone_.wait(lock, [this] { return threads_ == 0; });
  --ending_threads_;
  Handles ended = take_ended();
  lock.unlock();
  for (std::thread& t : ended) t.join();
}

void BlockingPool::push(std::unique_ptr<Job> job) {
  std::lock_guard lock(mu_);
  if (ending_) return;
  Job* raw = job.get();
  if (tail_ != nullptr) {
    tail_->next = std::move(job);
  } else {
    head_ = std::move(job);
  }
  tail_ = raw;
  ++queued_;
  // Each idle thread takes one job; a job beyond them gets a new thread,
  // while there may be more.
  if (queued_ > idle_ && threads_ < max_threads_) {
    ++threads_;
    // The node first: the thread finds its handle there once it may take
    // the lock, which this holds until the handle is in place.
    running_.emplace_back();
    const Handles::iterator self = std::prev(running_.end());
    try {
      *self = std::thread([this, self] { work(self); });
      return;
    } catch (...) {
      // No thread to be had now: a running one takes the job once free.
      running_.erase(self);
      --threads_;
      if (threads_ == 0) throw;
    }
  }
  wake_.notify_one();
}

void BlockingPool::work(Handles::iterator self) {
  detail::name_this_thread("zorvane-block");
  std::unique_lock lock(mu_);
  for (;;) {
    while (head_ != nullptr && !ending_) {
      std::unique_ptr<Job> job = std::move(head_);
      head_ = std::move(job->next);
      if (head_ == nullptr) tail_ = nullptr;
      --queued_;
      lock.unlock();
      job->run();
      job.reset();
      lock.lock();
    }
    if (ending_ || ending_threads_ > 0) break;
    ++idle_;
    const bool woken =
        wake_.wait_for(lock, idle_time_, [this] { return head_ != nullptr || ending_ || ending_threads_ > 0; });
    --idle_;
    if (!woken) break;  // no job for idle_time_: this thread ends
  }
  // Joins the threads that ended before this one, so that a quiet pool
  // holds at most one ended thread unjoined; this one is joined by the next.
  Handles before = take_ended();
  ended_.splice(ended_.end(), running_, self);
  if (--threads_ == 0) all_gone_.notify_all();
  lock.unlock();
  for (std::thread& t : before) t.join();
}

std::size_t BlockingPool::threads() const {
  std::lock_guard lock(mu_);
  return threads_;
}

std::size_t BlockingPool::idle_threads() const {
  std::lock_guard lock(mu_);
  return idle_;
}

}  // namespace zorvane::runtime
