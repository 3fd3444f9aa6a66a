/*
 * Runs a mutex and a semaphore under contention on four-thread runtimes. A root coroutine spawns
 * the tasks and joins them before the results are checked, which also keeps the locals they use by
 * reference alive.
 */
#include "zorvane/runtime/async_mutex.h"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <vector>

#include "support/run_async.h"
#include "zorvane/runtime/async_semaphore.h"
#include "zorvane/runtime/task_handle.h"

namespace zorvane::runtime {
namespace {

using boost::asio::awaitable;

awaitable<void> yield() {
  // post never resumes inline, so other tasks get a chance to run before this coroutine continues.
  co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
}

// A read-modify-write with a suspension in the middle, from 8 tasks on 4
// threads: any overlap loses an increment.
TEST(AsyncMutex, ExcludesUnderContention) {
  Runtime rt(4);
  AsyncMutex mu;
  int value = 0;
  testing::run_async(rt, [](AsyncMutex& mu, int& value) -> awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    std::vector<TaskHandle<void>> tasks;
    for (int t = 0; t < 8; ++t) {
      tasks.push_back(spawn(ex, [](AsyncMutex& mu, int& value) -> awaitable<void> {
        for (int i = 0; i < 500; ++i) {
          auto g = co_await mu.lock();
          EXPECT_TRUE(g.ok());
          // The copy is taken before the suspension: if two tasks both read 41 here, both would
          // store 42 and the total would end below 4000.
          int v = value;
          co_await yield();
          value = v + 1;
        }
      }(mu, value)));
    }
    for (auto& t : tasks) EXPECT_EQ((co_await t.join()).status, JoinStatus::Completed);
  }(mu, value));
  EXPECT_EQ(value, 8 * 500);
  EXPECT_FALSE(mu.is_locked());
}

TEST(AsyncMutex, ServesWaitersInArrivalOrder) {
  Runtime rt(4);
  auto order = testing::run_async(rt, []() -> awaitable<std::vector<int>> {
    auto ex = co_await boost::asio::this_coro::executor;
    AsyncMutex mu;
    std::vector<int> order;
    // Taken before any task starts, so all five have to queue.
    auto holder = mu.try_lock();
    std::vector<TaskHandle<void>> tasks;
    for (int i = 0; i < 5; ++i) {
      tasks.push_back(spawn(ex, [](AsyncMutex& mu, std::vector<int>& order, int i) -> awaitable<void> {
        auto g = co_await mu.lock();
        order.push_back(i);
      }(mu, order, i)));
      // Spawning the next task only once this one is queued fixes the arrival order; with i at 2
      // it waits for three waiters. Otherwise four threads could enqueue them in any order.
      co_await testing::eventually([&] { return mu.waiting() == static_cast<std::size_t>(i + 1); });
    }
    // Frees the lock for the first waiter. Each push_back then happens under a guard, so the
    // vector needs no lock of its own.
    holder.reset();
    for (auto& t : tasks) co_await t.join();
    co_return order;
  }());
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(AsyncSemaphore, NeverHandsOutMoreThanItsPermits) {
  Runtime rt(4);
  AsyncSemaphore sem(3);
  std::atomic<int> inside{0}, peak{0};
  testing::run_async(rt, [](AsyncSemaphore& sem, std::atomic<int>& inside, std::atomic<int>& peak) -> awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    std::vector<TaskHandle<void>> tasks;
    for (int t = 0; t < 10; ++t) {
      tasks.push_back(spawn(ex, [](AsyncSemaphore& sem, std::atomic<int>& inside, std::atomic<int>& peak) -> awaitable<void> {
        for (int i = 0; i < 200; ++i) {
          auto p = co_await sem.acquire();
          EXPECT_TRUE(p.ok());
          int now = ++inside;
          // Raises peak to now unless it is already as high. A failed exchange reloads seen: with
          // now 3 and seen 2, another task storing 3 first ends the loop.
          for (int seen = peak.load(); now > seen && !peak.compare_exchange_weak(seen, now);) {
          }
          co_await yield();
          // Must come before p is destroyed; otherwise a new holder could raise inside to 4 with
          // only three permits out.
          --inside;
        }
      }(sem, inside, peak)));
    }
    for (auto& t : tasks) co_await t.join();
  }(sem, inside, peak));
  EXPECT_LE(peak.load(), 3);
  EXPECT_GE(peak.load(), 1);
  EXPECT_EQ(sem.available(), 3u);
}

}  // namespace
}  // namespace zorvane::runtime
