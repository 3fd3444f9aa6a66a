#include "zorvane/runtime/start_here.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <thread>

#include "support/run_async.h"

namespace zorvane::runtime {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using namespace std::chrono_literals;

// True inside the strand run_async runs its coroutine on.
bool inside(const asio::any_io_executor& executor) {
  const auto* strand = executor.target<asio::strand<asio::any_io_executor>>();
  return strand != nullptr && strand->running_in_this_thread();
}

struct Seen {
  std::atomic<int> step{0};
  std::thread::id started_on;
  bool on_its_executor = false;
  std::atomic<bool> resumed_on_its_executor{false};
};

// Runs to its first wait at once, then on after the timer.
awaitable<void> work(std::shared_ptr<Seen> seen, std::shared_ptr<asio::steady_timer> timer, bool throw_at_end) {
  seen->started_on = std::this_thread::get_id();
  seen->step = 1;
  const auto executor = co_await asio::this_coro::executor;
  seen->on_its_executor = inside(executor);
  (void)co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
  seen->resumed_on_its_executor = inside(executor);
  seen->step = 2;
  if (throw_at_end) throw std::runtime_error("dropped, as with detached");
}

TEST(StartHere, RunsAtOnceUpToTheFirstWaitThenGoesOnAloneOnItsExecutor) {
  for (const bool throw_at_end : {false, true}) {
    Runtime rt(4);
    auto seen = std::make_shared<Seen>();
    testing::run_async(rt, [](std::shared_ptr<Seen> seen, bool throw_at_end) -> awaitable<void> {
      const auto strand = co_await asio::this_coro::executor;
      auto timer = std::make_shared<asio::steady_timer>(strand, 20ms);
      start_here(strand, work(seen, timer, throw_at_end));
      // Inline: the work stands at its wait before start_here returns, on
      // this thread, and the caller is not held up by it.
      EXPECT_EQ(seen->step, 1);
      EXPECT_EQ(seen->started_on, std::this_thread::get_id());
      EXPECT_TRUE(seen->on_its_executor);
      co_await testing::eventually([&] { return seen->step == 2; });
    }(seen, throw_at_end));
    EXPECT_EQ(seen->step, 2) << throw_at_end;
    EXPECT_TRUE(seen->resumed_on_its_executor) << throw_at_end;
  }
}

// A work still waiting when the runtime goes is dropped with it, its frames
// destroyed on the way (the sanitizer build checks nothing is touched after).
TEST(StartHere, WorkStillWaitingWhenTheRuntimeEndsIsDroppedSafely) {
  auto held = std::make_shared<int>(7);
  std::weak_ptr<int> alive = held;
  {
    Runtime rt(2);
    testing::run_async(rt, [](std::shared_ptr<int> held) -> awaitable<void> {
      const auto executor = co_await asio::this_coro::executor;
      auto waits = [](std::shared_ptr<int> held) -> awaitable<void> {
        const auto executor = co_await asio::this_coro::executor;
        asio::steady_timer never(executor, std::chrono::hours(1));
        (void)co_await never.async_wait(asio::as_tuple(asio::use_awaitable));
        ++*held;
      };
      start_here(executor, waits(std::move(held)));
    }(std::move(held)));
    EXPECT_FALSE(alive.expired());
  }
  EXPECT_TRUE(alive.expired());
}

}  // namespace
}  // namespace zorvane::runtime
