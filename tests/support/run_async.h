// Running coroutines from a test's thread.
//
//   runtime::Runtime rt(4);
//   int n = testing::run_async(rt, compute());        // fails loudly if it hangs
//   co_await testing::eventually([&] { return mu.waiting() == 1; });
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
// declares the code under test hung. Only a failure guard, never a speed target.
inline constexpr std::chrono::seconds kHangGuard{30};

// Runs `task` on its own strand of `rt` and returns its result. A task still
// running after kHangGuard aborts the test program with a message rather than
// letting it hang.
template <class T>
T run_async(runtime::Runtime& rt, boost::asio::awaitable<T> task) {
  rt.start();
  auto future = boost::asio::co_spawn(boost::asio::make_strand(rt.executor()),
                                      runtime::detail::wrap_optional(std::move(task)), boost::asio::use_future);
  if (future.wait_for(kHangGuard) != std::future_status::ready) {
    std::fprintf(stderr, "run_async: coroutine still running after %llds, the code under test hangs\n",
                 static_cast<long long>(kHangGuard.count()));
    std::abort();
  }
  return *future.get();
}

inline void run_async(runtime::Runtime& rt, boost::asio::awaitable<void> task) {
  auto wrapped = [](boost::asio::awaitable<void> t) -> boost::asio::awaitable<bool> {
    co_await std::move(t);
    co_return true;
  };
  (void)run_async(rt, wrapped(std::move(task)));
}

// Waits, polling every millisecond, until `condition` holds. For conditions
// that the code under test makes true promptly (a waiter is queued, a task has
// started); the hang guard of run_async bounds it.
inline boost::asio::awaitable<void> eventually(std::function<bool()> condition) {
  while (!condition()) (void)co_await runtime::sleep_for(std::chrono::milliseconds(1));
}

// Polls `condition` from the test's thread every 10 ms; false after
// kHangGuard (a failure guard only).
inline bool wait_until(const std::function<bool()>& condition) {
  const auto give_up = std::chrono::steady_clock::now() + kHangGuard;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace zorvane::testing
