#include "zorvane/runtime/runtime.h"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <future>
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

// A handler that queues itself again each time it runs: the threads never
// run out of work.
struct Requeue {
  boost::asio::any_io_executor executor;
  std::atomic<long>* runs;
  void operator()() const {
    runs->fetch_add(1);
    boost::asio::post(executor, *this);
  }
};

TEST(Runtime, ThreadsServeWorkAfterFallingAsleepAndStopWhileBusy) {
  using namespace std::chrono_literals;
  Runtime rt(2);
  rt.start();
  // Work posted from outside after the threads have looked for more and gone
  // to sleep, each time: it is still run.
  for (int i = 0; i < 3; ++i) {
    std::promise<void> ran;
    boost::asio::post(rt.executor(), [&ran] { ran.set_value(); });
    ASSERT_EQ(ran.get_future().wait_for(5s), std::future_status::ready) << "round " << i;
    std::this_thread::sleep_for(5ms);
  }
  // Threads that always find work end with stop().
  std::atomic<long> runs{0};
  boost::asio::post(rt.executor(), Requeue{rt.executor(), &runs});
  boost::asio::post(rt.executor(), Requeue{rt.executor(), &runs});
  while (runs.load() < 1000) std::this_thread::yield();
  rt.stop();
  rt.join();
  const long at_stop = runs.load();
  std::this_thread::sleep_for(2ms);
  EXPECT_EQ(runs.load(), at_stop);
}

}  // namespace
}  // namespace zorvane::runtime
