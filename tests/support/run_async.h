// Running coroutines from a test's thread.
//
//   runtime::Runtime rt(4);
//   int n = testing::run_async(rt, compute());        // fails loudly if it hangs
//   co_await testing::eventually([&] { return mu.waiting() == 1; });
//   testing::run_async(rt, install_and_wait_twice(), 3 * (first_wait + second_wait));
//
// Every wait here is a failure guard, never a speed target. The default,
// kHangGuard, is for what should happen promptly: it holds three times the
// longest such wait of a test takes in the sanitizer build on an idle
// machine. A wait that is long by design (a deliberate pause, agents it
// starts, a time-out of the code under test that must run out first) passes
// a guard of its own, derived from what it waits for: three times the sum,
// and above every limit of the code under test, so that the code's own
// error reports a failure before the guard does.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>

#include "zorvane/runtime/awaitable_traits.h"
#include "zorvane/runtime/runtime.h"
#include "zorvane/runtime/sleep.h"

namespace zorvane::testing {

// How long a test waits for something that should happen promptly before it
// declares the code under test hung.
inline constexpr std::chrono::seconds kHangGuard{30};

// Runs `task` on its own strand of `rt` and returns its result. A task still
// running after `guard` aborts the test program with a message rather than
// letting it hang.
template <class T>
T run_async(runtime::Runtime& rt, boost::asio::awaitable<T> task,
            std::chrono::milliseconds guard = kHangGuard) {
  rt.start();
  auto future = boost::asio::co_spawn(boost::asio::make_strand(rt.executor()),
                                      runtime::detail::wrap_optional(std::move(task)), boost::asio::use_future);
  if (future.wait_for(guard) != std::future_status::ready) {
    std::fprintf(stderr, "run_async: coroutine still running after %.1fs, the code under test hangs\n",
                 std::chrono::duration<double>(guard).count());
    std::abort();
  }
  return *future.get();
}

inline void run_async(runtime::Runtime& rt, boost::asio::awaitable<void> task,
                      std::chrono::milliseconds guard = kHangGuard) {
  auto wrapped = [](boost::asio::awaitable<void> t) -> boost::asio::awaitable<bool> {
    co_await std::move(t);
    co_return true;
  };
  (void)run_async(rt, wrapped(std::move(task)), guard);
}

// Waits, polling every millisecond, until `condition` holds. For conditions
// that the code under test makes true promptly (a waiter is queued, a task has
// started); the hang guard of run_async bounds it.
inline boost::asio::awaitable<void> eventually(std::function<bool()> condition) {
  while (!condition()) (void)co_await runtime::sleep_for(std::chrono::milliseconds(1));
}

// Polls `condition` from the test's thread every 10 ms; false after `guard`.
inline bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds guard = kHangGuard) {
  const auto give_up = std::chrono::steady_clock::now() + guard;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace zorvane::testing
