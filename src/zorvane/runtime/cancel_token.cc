#include "zorvane/runtime/cancel_token.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "zorvane/runtime/errors.h"
#include "zorvane/runtime/wait_queue.h"

namespace zorvane::runtime {

// A latch on the common wait queue: once set, every request is granted and a
// grant takes nothing.
class CancelToken::State : public detail::WaitQueue {
 public:
  void set() {
    modify([this] { set_ = true; });
  }
  bool is_set() const {
    std::lock_guard lock(mu_);
    return set_;
  }
  bool try_pass() { return try_acquire(0); }

  template <class Token>
  auto async_pass(Token&& token) {
    return async_acquire(0, std::forward<Token>(token));
  }

 private:
  bool try_take_locked(int) override { return set_; }
  void give_back_locked(int) override {}

  bool set_ = false;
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
