// spawn and TaskHandle: a coroutine started as a task of its own, and the
// handle to watch, join or abort it.
//
//   TaskHandle<void> loop = spawn(rt, reconcile_loop(token));
//   ...
//   token.cancel();
//   JoinResult<void> r = co_await loop.join(10s);   // gives up after 10 s
//   switch (r.status) {
//     case JoinStatus::Completed:   break;
//     case JoinStatus::Panicked:    log::error(t, "task panicked: " + r.panic); break;
//     case JoinStatus::Aborted:     break;         // ended by cancellation
//     case JoinStatus::NotFinished: break;         // still running, not aborted
//   }
//
// Every task runs on a strand of its own over the given executor. A join that
// gives up (its time limit, or the joining coroutine being cancelled) leaves
// the task running. An exception escaping the task is kept as its text
// (Panicked); a task that ends by operation_aborted (it was cancelled, e.g. by
// abort()) is Aborted. The task's value is handed to the first join that sees
// the task finished; later joins report Completed without a value. Handles are
// cheap to copy and share one task; dropping every handle does not stop the
// task. Thread-safe. Handles hold the task's strand: drop them before the
// Runtime they run on is destroyed.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>

#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>

#include "zorvane/runtime/awaitable_traits.h"
#include "zorvane/runtime/cancel_token.h"
#include "zorvane/runtime/errors.h"
#include "zorvane/runtime/runtime.h"
#include "zorvane/runtime/strand.h"
#include "zorvane/runtime/with_timeout.h"

namespace zorvane::runtime {

enum class JoinStatus {
  Completed,    // the task returned
  Panicked,     // an exception escaped the task; `panic` has its text
  Aborted,      // the task ended by cancellation (operation_aborted)
  NotFinished,  // the join gave up first; the task goes on
};

template <class T>
struct JoinResult {
  using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

  JoinStatus status = JoinStatus::NotFinished;
  // The task's value: Completed, and only for the first join that saw it.
  std::optional<Value> value;
  std::string panic;
};

namespace detail {

template <class T>
class TaskState {
 public:
  using Value = typename JoinResult<T>::Value;
  using Strand = boost::asio::any_io_executor;  // a strand (new_strand)

  explicit TaskState(Strand strand) : strand_(std::move(strand)) {}

  // Runs on the task's strand when the task has ended.
  void finish(std::exception_ptr error, std::optional<Value> value) {
    {
      std::lock_guard lock(mu_);
      if (!error) {
        outcome_.status = JoinStatus::Completed;
        outcome_.value = std::move(value);
      } else if (is_abort(error)) {
        outcome_.status = JoinStatus::Aborted;
      } else {
        outcome_.status = JoinStatus::Panicked;
        outcome_.panic = exception_text(error);
      }
    }
    done_.cancel();
  }

  JoinResult<T> take() {
    std::lock_guard lock(mu_);
    JoinResult<T> r;
    r.status = outcome_.status;
    r.panic = outcome_.panic;
    r.value = std::exchange(outcome_.value, std::nullopt);
    return r;
  }

  void abort(const std::shared_ptr<TaskState>& self) {
    // Cancellation signals are not thread-safe: deliver on the task's strand.
    boost::asio::dispatch(strand_, [self] {
      if (!self->done_.is_cancelled()) self->signal_.emit(boost::asio::cancellation_type::terminal);
    });
  }

  boost::asio::cancellation_slot slot() { return signal_.slot(); }
  const CancelToken& done() const { return done_; }
  const Strand& strand() const { return strand_; }

 private:
  static bool is_abort(std::exception_ptr e) {
    try {
      std::rethrow_exception(e);
    } catch (const boost::system::system_error& ex) {
      return ex.code() == boost::asio::error::operation_aborted;
    } catch (...) {
      return false;
    }
  }

  Strand strand_;
  boost::asio::cancellation_signal signal_;
  CancelToken done_;  // cancelled when the task has ended
  std::mutex mu_;
  JoinResult<T> outcome_;
};

}  // namespace detail

template <class T = void>
class TaskHandle {
 public:
  TaskHandle() = default;
  explicit TaskHandle(std::shared_ptr<detail::TaskState<T>> state) : state_(std::move(state)) {}

  // False for a default-constructed handle.
  bool valid() const { return state_ != nullptr; }
  bool finished() const { return state_ && state_->done().is_cancelled(); }

  // Asks the task to stop: cancels whatever it awaits now (terminal
  // cancellation). Does nothing once the task has finished.
  void abort() const {
    if (state_) state_->abort(state_);
  }

  // Waits for the task's end.
  boost::asio::awaitable<JoinResult<T>> join() const {
    auto state = state_;
    auto r = co_await state->done().async_wait();
    if (!r.ok()) co_return JoinResult<T>{};
    co_return state->take();
  }

  // Waits for the task's end for at most `limit`; NotFinished when the time
  // ran out first. The task is not aborted.
  boost::asio::awaitable<JoinResult<T>> join(std::chrono::steady_clock::duration limit) const {
    auto state = state_;
    auto r = co_await with_timeout(limit, state->done().async_wait());
    if (!r || !r->ok()) co_return JoinResult<T>{};
    co_return state->take();
  }

 private:
  std::shared_ptr<detail::TaskState<T>> state_;
};

// Starts `task` on a new strand over `executor`.
template <class T>
TaskHandle<T> spawn(const boost::asio::any_io_executor& executor, boost::asio::awaitable<T> task) {
  auto state = std::make_shared<detail::TaskState<T>>(new_strand(executor));
  if constexpr (std::is_void_v<T>) {
    boost::asio::co_spawn(state->strand(), std::move(task),
                          boost::asio::bind_cancellation_slot(state->slot(), [state](std::exception_ptr e) {
                            state->finish(e, std::monostate{});
                          }));
  } else {
    boost::asio::co_spawn(state->strand(), detail::wrap_optional(std::move(task)),
                          boost::asio::bind_cancellation_slot(
                              state->slot(), [state](std::exception_ptr e, std::optional<T> v) {
                                state->finish(e, std::move(v));
                              }));
  }
  return TaskHandle<T>(std::move(state));
}

template <class T>
TaskHandle<T> spawn(Runtime& runtime, boost::asio::awaitable<T> task) {
  return spawn(runtime.executor(), std::move(task));
}

// Work that must never be left half-done (a start that has to record what it
// started, a stop that has to see its process gone): runs `task` as a task of
// its own on `executor` and waits for its result. A caller that stops waiting
// (cancelled, or its time ran out) gets cancelled_error() while the task goes
// on to its end. A task that escapes with an exception gives
// `failure(what + " failed: " + its text)`.
//
//   co_return co_await run_to_end(executor_, start_task(...), "Start task",
//                                 [&](std::string m) { return ZorvaneError::service(name, std::move(m)); });
template <class T, class Failure>
boost::asio::awaitable<Result<T>> run_to_end(boost::asio::any_io_executor executor,
                                             boost::asio::awaitable<Result<T>> task, std::string what,
                                             Failure failure) {
  TaskHandle<Result<T>> handle = spawn(executor, std::move(task));
  JoinResult<Result<T>> joined = co_await handle.join();
  switch (joined.status) {
    case JoinStatus::Completed:
      // This join is the task's only one: it always takes the value.
      if (joined.value) co_return std::move(*joined.value);
      co_return failure(what + " ended without a result");
    case JoinStatus::Panicked:
      co_return failure(what + " failed: " + joined.panic);
    case JoinStatus::Aborted:
    case JoinStatus::NotFinished:
      break;
  }
  // Our caller gave up waiting (or the runtime is going down); the task goes on.
  co_return cancelled_error();
}

}  // namespace zorvane::runtime
