// The completion half of an asynchronous operation of the kit: the handler, its
// executor (kept busy while the operation is pending) and its cancellation
// slot. Internal to the kit.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/system_executor.hpp>

#include <atomic>
#include <mutex>
#include <optional>
#include <utility>

namespace zorvane::runtime::detail {

// The executor a handler completes on, with outstanding work tracked so that
// the io_context does not run out of work while the operation is pending.
// Handlers without an executor of their own complete on the system executor.
template <class Handler>
boost::asio::any_io_executor completion_executor(const Handler& handler) {
  return boost::asio::prefer(boost::asio::get_associated_executor(handler, boost::asio::system_executor()),
                             boost::asio::execution::outstanding_work.tracked);
}

// Completions being handed to their executor right now, from any thread.
// The thread that posts a completion still holds copies of the handler's
// executor (a strand, say) for a moment after the handler may have run and
// its caller may have gone on to destroy the Runtime; such a copy must not
// outlive the io_context's services. ~Runtime waits for this count to reach
// zero before its io_context is destroyed.
inline std::atomic<int>& completions_in_flight() {
  static std::atomic<int> count{0};
  return count;
}

// Counts one completion in flight for as long as it lives.
class InFlightCompletion {
 public:
  InFlightCompletion() { completions_in_flight().fetch_add(1, std::memory_order_relaxed); }
  ~InFlightCompletion() { completions_in_flight().fetch_sub(1, std::memory_order_release); }
  InFlightCompletion(const InFlightCompletion&) = delete;
  InFlightCompletion& operator=(const InFlightCompletion&) = delete;
};

template <class... Args>
class OneShot {
 public:
  using Handler = boost::asio::any_completion_handler<void(Args...)>;

  // Takes the concrete handler, before type erasure hides its executor.
  template <class ConcreteHandler>
  explicit OneShot(ConcreteHandler&& handler)
      : slot_(boost::asio::get_associated_cancellation_slot(handler)),
        executor_(completion_executor(handler)),
        handler_(std::in_place, std::forward<ConcreteHandler>(handler)) {}

  OneShot(const OneShot&) = delete;
  OneShot& operator=(const OneShot&) = delete;

  // The slot the operation listens on for cancellation (may be unconnected).
  boost::asio::cancellation_slot slot() const { return slot_; }

  // Runs `fn(handler)` once, posted to the handler's executor (never inline,
  // never under a lock of the caller's), after disconnecting the cancellation
  // slot there. Returns false, doing nothing, when already completed.
  template <class Fn>
  bool complete(Fn fn) {
    // Declared first, so it ends after every executor copy below.
    const InFlightCompletion in_flight;
    std::optional<Handler> handler;
    boost::asio::any_io_executor executor;
    {
      std::lock_guard lock(mu_);
      if (!handler_) return false;
      handler.emplace(std::move(*handler_));
      handler_.reset();
      executor = std::exchange(executor_, {});
    }
    // The tracked executor travels inside the posted function, so that it is
    // released on the handler's own thread. Released here (often a pool
    // thread), it could reach an io_context already destroyed by then, or one
    // built at the same address since, and end its work count early.
    auto target = boost::asio::prefer(executor, boost::asio::execution::outstanding_work.untracked);
    boost::asio::post(target, [h = std::move(*handler), slot = slot_, fn = std::move(fn),
                               work = std::move(executor)]() mutable {
      slot.clear();
      fn(std::move(h));
    });
    return true;
  }

 private:
  std::mutex mu_;
  boost::asio::cancellation_slot slot_;
  boost::asio::any_io_executor executor_;
  std::optional<Handler> handler_;
};

}  // namespace zorvane::runtime::detail
