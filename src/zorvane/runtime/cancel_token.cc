#include "zorvane/runtime/cancel_token.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>

#include "zorvane/runtime/errors.h"
#include "zorvane/runtime/wait_queue.h"

namespace zorvane::runtime {

// A latch on the common wait queue: once set, every request is granted and a
// grant takes nothing.
class CancelToken::State : public detail::WaitQueue {
 public:
  void set() {
    modify([this] { set_.store(true, std::memory_order_release); });
  }
  // Without the queue's lock: a latch is read far more often than set
  // (every finished() of a task, every liveness probe), and once set it
  // stays set.
  bool is_set() const { return set_.load(std::memory_order_acquire); }
  bool try_pass() { return try_acquire(0); }

  template <class Token>
  auto async_pass(Token&& token) {
    return async_acquire(0, std::forward<Token>(token));
  }

 private:
  bool try_take_locked(int) override { return set_.load(std::memory_order_relaxed); }
  void give_back_locked(int) override {}

  std::atomic<bool> set_{false};  // written under the queue's lock
};

CancelToken::CancelToken() : state_(std::make_shared<State>()) {}

void CancelToken::cancel() const { state_->set(); }

bool CancelToken::is_cancelled() const { return state_->is_set(); }

std::size_t CancelToken::waiting() const { return state_->waiting(); }

boost::asio::awaitable<Result<void>> CancelToken::async_wait() const {
  // Keep the state alive for the whole wait, whatever happens to this copy.
  std::shared_ptr<State> state = state_;
  if (state->try_pass()) co_return ok();
  auto [ec] = co_await state->async_pass(boost::asio::as_tuple(boost::asio::use_awaitable));
  if (ec) co_return cancelled_error();
  co_return ok();
}

}  // namespace zorvane::runtime
