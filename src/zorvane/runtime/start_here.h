// A detached coroutine started on the calling thread, at once.
//
//   // inside a coroutine running on `executor`:
//   runtime::start_here(executor, work(state));
//   // `work` has run up to its first wait (or to its end) here
//
// What co_spawn(executor, work, detached) does for a caller that already runs
// on `executor`, without its cost per spawn: co_spawn first dispatches to the
// executor (through the type-erased executor, with a function object made
// for it), holds two work guards, and ends a coroutine that never waited
// with a post and a dispatch of the completion handler. A request whose work
// answers without waiting paid all of that, about a quarter of the cost of
// answering it. Here the coroutine's thread of execution is made and resumed
// at once; once it waits it goes on exactly as a spawned one (its completions
// resume it on `executor`, and a runtime torn down before it ends drops it
// the same way).
//
// The caller must be running on `executor` (on its thread for an io_context
// executor, inside it for a strand). An exception escaping `work` is dropped,
// as with `detached`: the work should catch what it means to report.
//
// Built on the coroutine thread type of Boost.Asio 1.81 (asio::detail),
// which co_spawn itself uses; should a later Boost change it, co_spawn with
// `detached` is the drop-in replacement.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/version.hpp>

#include <utility>

static_assert(BOOST_VERSION / 100 == 1081, "start_here relies on Boost.Asio 1.81's coroutine thread");

namespace zorvane::runtime {
namespace detail {

template <typename Executor>
boost::asio::awaitable<boost::asio::detail::awaitable_thread_entry_point, Executor> detached_entry(
    boost::asio::awaitable<void, Executor> work) {
  try {
    co_await std::move(work);
  } catch (...) {
  }
}

}  // namespace detail

template <typename Executor>
void start_here(const Executor& executor, boost::asio::awaitable<void, Executor> work) {
  boost::asio::detail::awaitable_thread<Executor> thread(detail::detached_entry(std::move(work)), executor,
                                                         boost::asio::cancellation_slot(),
                                                         boost::asio::cancellation_state());
  thread.launch();
}

}  // namespace zorvane::runtime
