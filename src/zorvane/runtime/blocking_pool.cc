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
  lock.unlock();
  while (dropped) dropped = std::move(dropped->next);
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
    try {
      std::thread([this] { work(); }).detach();
      return;
    } catch (...) {
      // No thread to be had now: a running one takes the job once free.
      --threads_;
      if (threads_ == 0) throw;
    }
  }
  wake_.notify_one();
}

void BlockingPool::work() {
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
    if (ending_) break;
    ++idle_;
    const bool woken = wake_.wait_for(lock, idle_time_, [this] { return head_ != nullptr || ending_; });
    --idle_;
    if (!woken) break;  // no job for idle_time_: this thread ends
  }
  if (--threads_ == 0) all_gone_.notify_all();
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
