#include "zorvane/runtime/runtime.h"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "support/run_async.h"
#include "zorvane/runtime/cancel_token.h"
#include "zorvane/runtime/task_handle.h"

namespace zorvane::runtime {
namespace {

using boost::asio::awaitable;

TEST(Runtime, RunsOnSeveralThreads) {
  EXPECT_GE(Runtime::default_threads(), 2u);
  Runtime rt;
  EXPECT_EQ(rt.threads(), Runtime::default_threads());

  Runtime two(2);
  two.start();
  two.start();  // idempotent
  // Two tasks that each wait for the other to be running at the same time can
  // only both finish when two threads serve them.
  std::atomic<int> arrived{0};
  auto meet = [](std::atomic<int>& arrived) -> awaitable<std::thread::id> {
    ++arrived;
    while (arrived.load() < 2) std::this_thread::yield();  // deliberately blocks its thread
    co_return std::this_thread::get_id();
  };
  auto a = spawn(two, meet(arrived));
  auto b = spawn(two, meet(arrived));
  auto ids = testing::run_async(two, [](TaskHandle<std::thread::id> a, TaskHandle<std::thread::id> b)
                                         -> awaitable<std::set<std::thread::id>> {
    auto ra = co_await a.join();
    auto rb = co_await b.join();
    std::set<std::thread::id> ids;
    ids.insert(*ra.value);
    ids.insert(*rb.value);
    co_return ids;
  }(a, b));
  EXPECT_EQ(ids.size(), 2u);
}

TEST(Runtime, BlockOnReturnsTheValueAndRethrows) {
  Runtime rt(2);
  EXPECT_EQ(rt.block_on([]() -> awaitable<int> { co_return 3; }()), 3);
  EXPECT_THROW(rt.block_on([]() -> awaitable<void> {
    throw std::logic_error("x");
    co_return;
  }()),
               std::logic_error);
}

TEST(Runtime, StopEndsTheThreadsWithTasksStillWaiting) {
  Runtime rt(2);
  CancelToken never;
  auto task = spawn(rt, [](CancelToken t) -> awaitable<void> { (void)co_await t.async_wait(); }(never));
  rt.start();
  rt.stop();
  rt.join();
  EXPECT_FALSE(task.finished());
  // Wakes the waiter (if it got as far as waiting): its completion is queued
  // on the stopped runtime and dropped with it, together with the task.
  never.cancel();
  EXPECT_FALSE(task.finished());
}

}  // namespace
}  // namespace zorvane::runtime
