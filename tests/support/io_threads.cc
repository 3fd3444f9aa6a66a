#include "support/io_threads.h"

#include <chrono>
#include <filesystem>

namespace zorvane::testing {

IoThreads::IoThreads(int threads) : work_(boost::asio::make_work_guard(ioc_)) {
  for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { ioc_.run(); });
}

IoThreads::~IoThreads() {
  // Let work still under way (servers draining after their shutdown) run out
  // by itself, so that no coroutine is abandoned half-way; stop after a while
  // whatever would never end.
  work_.reset();
  for (int i = 0; i < 2000 && !ioc_.stopped(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ioc_.stop();
  for (auto& t : threads_) t.join();
}

int open_fd_count() {
  int n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n - 1;  // the iterator's own descriptor
}

}  // namespace zorvane::testing
