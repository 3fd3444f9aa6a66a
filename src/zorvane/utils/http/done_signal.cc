#include "zorvane/utils/http/done_signal.h"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace zorvane::http::detail {

using Handler = boost::asio::any_completion_handler<void(boost::system::error_code)>;

// A suspended wait and the executor of the coroutine that waits.
struct Waiter {
  Handler handler;
  boost::asio::any_io_executor executor;
};

struct DoneSignal::State {
  std::mutex mu;
  std::condition_variable cv;
  bool set = false;
  uint64_t next_id = 0;
  std::vector<std::pair<uint64_t, Waiter>> waiters;
};

namespace {

// Resumes a waiter on its own executor, never inline (the caller may hold
// locks, or be inside a cancellation).
void resume(Waiter waiter, boost::system::error_code ec) {
  auto ex = waiter.executor;
  boost::asio::post(ex, [h = std::move(waiter.handler), ec]() mutable { std::move(h)(ec); });
}

}  // namespace

DoneSignal::DoneSignal() : state_(std::make_shared<State>()) {}

DoneSignal::~DoneSignal() { set(); }

void DoneSignal::set() {
  std::vector<std::pair<uint64_t, Waiter>> waiters;
  {
    std::lock_guard lock(state_->mu);
    if (state_->set) return;
    state_->set = true;
    waiters.swap(state_->waiters);
  }
  state_->cv.notify_all();
  for (auto& [id, w] : waiters) resume(std::move(w), {});
}

bool DoneSignal::is_set() const {
  std::lock_guard lock(state_->mu);
  return state_->set;
}

namespace {

// Starts one wait. A named function object rather than a lambda inside the
// co_await expression: GCC 12 may destroy such a temporary twice.
struct StartWait {
  std::weak_ptr<DoneSignal::State> weak;
  boost::asio::any_io_executor executor;

  void operator()(Handler handler) const {
    Waiter waiter{std::move(handler), executor};
    auto state = weak.lock();
    if (!state) return resume(std::move(waiter), {});
    std::unique_lock lock(state->mu);
    if (state->set) {
      lock.unlock();
      return resume(std::move(waiter), {});
    }
    const uint64_t id = state->next_id++;
    auto slot = boost::asio::get_associated_cancellation_slot(waiter.handler);
    if (slot.is_connected()) {
      // A cancelled wait completes at once; a cancel that comes after the
      // waiter was resumed finds no entry and does nothing.
      slot.assign([weak = weak, id](boost::asio::cancellation_type) {
        auto s = weak.lock();
        if (!s) return;
        std::optional<Waiter> found;
        {
          std::lock_guard l(s->mu);
          for (auto it = s->waiters.begin(); it != s->waiters.end(); ++it) {
            if (it->first == id) {
              found.emplace(std::move(it->second));
              s->waiters.erase(it);
              break;
            }
          }
        }
        if (found) resume(std::move(*found), boost::asio::error::operation_aborted);
      });
    }
    state->waiters.emplace_back(id, std::move(waiter));
  }
};

}  // namespace

boost::asio::awaitable<void> DoneSignal::wait() {
  // No co_await inside an initializer: GCC 12 mishandles that too.
  boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
  const StartWait start{state_, std::move(executor)};
  boost::system::error_code ec;
  auto token = boost::asio::redirect_error(boost::asio::use_awaitable, ec);
  co_await boost::asio::async_initiate<decltype(token), void(boost::system::error_code)>(start, token);
}

bool DoneSignal::wait_for(std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, timeout, [&] { return state_->set; });
}

}  // namespace zorvane::http::detail
