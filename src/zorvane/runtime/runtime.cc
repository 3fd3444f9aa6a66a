#include "zorvane/runtime/runtime.h"

#include <algorithm>
#include <thread>

#include "zorvane/runtime/one_shot.h"

namespace zorvane::runtime {

std::size_t Runtime::default_threads() {
  return std::max<std::size_t>(2, std::thread::hardware_concurrency());
}

Runtime::Runtime(std::size_t threads)
    : threads_(threads == 0 ? default_threads() : threads),
      io_(static_cast<int>(threads_)),
      work_(boost::asio::make_work_guard(io_)) {}

Runtime::~Runtime() {
  stop();
  join();
  // A pool thread that has just posted a completion here may still hold a
  // copy of its executor; the io_context's services must outlive it.
  while (detail::completions_in_flight().load(std::memory_order_acquire) != 0) std::this_thread::yield();
}

void Runtime::start() {
  std::lock_guard lock(mu_);
  if (started_) return;
  started_ = true;
  pool_.reserve(threads_);
  for (std::size_t i = 0; i < threads_; ++i) pool_.emplace_back([this] { io_.run(); });
}

void Runtime::stop() {
  work_.reset();
  io_.stop();
}

void Runtime::join() {
  std::lock_guard lock(mu_);
  for (auto& t : pool_) {
    if (t.joinable()) t.join();
  }
  pool_.clear();
}

boost::asio::thread_pool& blocking_pool() {
  static boost::asio::thread_pool pool(std::max<std::size_t>(4, std::thread::hardware_concurrency()));
  return pool;
}

}  // namespace zorvane::runtime
