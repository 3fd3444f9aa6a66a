// run_blocking: runs a blocking function (file work, archive unpacking, a
// directory removal) on the blocking pool and awaits its result, so that the
// runtime's threads never block.
//
//   Result<std::string> text = co_await run_blocking([&] { return read_all(path); });  // [&]: see below
//   Result<Marker> m = co_await run_blocking([&]() -> Result<Marker> { return load(path); });
//
// Results are values, never exceptions:
// - fn returning Result<T> gives Result<T> unchanged;
// - fn returning a plain T gives Result<T> holding it (void gives Result<void>);
// - an exception escaping fn becomes a Platform error with its text;
// - when the awaiting coroutine is cancelled while fn runs (a `||`,
//   with_timeout, an abort of its task) the await completes at once with
//   cancelled_error() (is_cancelled); fn still runs to its end on the pool and
//   its result is dropped. fn must therefore own what it touches (capture by
//   value) when the awaiting side may be cancelled.
//
// With g++ 12, do not write a lambda that captures by value (or any aggregate
// temporary with members that need destruction) inside the co_await
// expression itself: the compiler destroys such temporaries twice. Name it
// first (see runtime.h):
//
//   auto job = [path] { return read_all(path); };
//   auto text = co_await run_blocking(job);
//
// The default pool is process-wide (blocking_pool(), runtime.h); the overload
// taking a pool uses that one.
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <memory>
#include <type_traits>
#include <utility>

#include "zorvane/result.h"
#include "zorvane/runtime/errors.h"
#include "zorvane/runtime/one_shot.h"
#include "zorvane/runtime/runtime.h"

namespace zorvane::runtime {

namespace detail {

template <class R>
struct BlockingResult {
  using type = Result<R>;
};
template <class U>
struct BlockingResult<Result<U>> {
  using type = Result<U>;
};

template <class Fn>
using blocking_result_t = typename BlockingResult<std::invoke_result_t<Fn&>>::type;

// Calls fn, turning its outcome (value, Result, void, exception) into a Result.
template <class Fn>
blocking_result_t<Fn> call_to_result(Fn& fn) {
  using R = std::invoke_result_t<Fn&>;
  try {
    if constexpr (std::is_void_v<R>) {
      fn();
      return ok();
    } else {
      return fn();
    }
  } catch (...) {
    return ZorvaneError::platform("blocking task failed: " + exception_text(std::current_exception()));
  }
}

// The state shared by the pool job, the waiter's cancellation slot and the
// posted completion.
template <class Res>
class BlockingOp {
 public:
  template <class ConcreteHandler>
  explicit BlockingOp(ConcreteHandler&& handler) : done_(std::forward<ConcreteHandler>(handler)) {}

  void complete(Res result) {
    done_.complete([r = std::move(result)](auto handler) mutable { std::move(handler)(std::move(r)); });
  }
  boost::asio::cancellation_slot slot() const { return done_.slot(); }

 private:
  OneShot<Res> done_;
};

template <class Res>
struct BlockingCancel {
  std::weak_ptr<BlockingOp<Res>> op;
  void operator()(boost::asio::cancellation_type_t type) {
    if (type == boost::asio::cancellation_type::none) return;
    if (auto o = op.lock()) o->complete(cancelled_error());
  }
};

}  // namespace detail

// `pool`: an execution context, the process-wide BlockingPool or another.
template <class Pool, class Fn>
  requires std::is_base_of_v<boost::asio::execution_context, Pool>
boost::asio::awaitable<detail::blocking_result_t<std::decay_t<Fn>>> run_blocking(Pool& pool, Fn&& fn) {
  using F = std::decay_t<Fn>;
  using Res = detail::blocking_result_t<F>;
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(Res)>(
      [&pool](auto handler, F f) {
        auto op = std::make_shared<detail::BlockingOp<Res>>(std::move(handler));
        auto slot = op->slot();
        if (slot.is_connected()) {
          slot.template emplace<detail::BlockingCancel<Res>>(detail::BlockingCancel<Res>{op});
        }
        boost::asio::post(pool, [op, f = std::move(f)]() mutable { op->complete(detail::call_to_result(f)); });
      },
      boost::asio::use_awaitable, F(std::forward<Fn>(fn)));
}

template <class Fn>
boost::asio::awaitable<detail::blocking_result_t<std::decay_t<Fn>>> run_blocking(Fn&& fn) {
  return run_blocking(blocking_pool(), std::forward<Fn>(fn));
}

}  // namespace zorvane::runtime
