#include "zorvane/runtime/for_each_bounded.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <future>
#include <mutex>
#include <numeric>
#include <thread>
#include <vector>

#include "support/run_async.h"
#include "zorvane/runtime/async_semaphore.h"
#include "zorvane/runtime/cancel_token.h"
#include "zorvane/runtime/strand.h"
#include "zorvane/runtime/task_handle.h"
#include "zorvane/runtime/with_timeout.h"

namespace zorvane::runtime {
namespace {

using boost::asio::awaitable;
using namespace std::chrono_literals;

// 25 items, limit 10: items stay in flight until all 10 slots are taken (or
// the last items are reached), so the peak must reach the limit and never pass it.
TEST(ForEachBounded, PeakInFlightIsTheLimit) {
  Runtime rt(4);
  struct Count {
    std::atomic<int> inside{0}, peak{0}, started{0};
  } count;
  auto results = testing::run_async(rt, [](Count& c) -> awaitable<std::vector<int>> {
    std::vector<int> items(25);
    std::iota(items.begin(), items.end(), 0);
    co_return co_await for_each_bounded(std::move(items), 10, [&c](int i) -> awaitable<int> {
      int now = ++c.inside;
      ++c.started;
      for (int seen = c.peak.load(); now > seen && !c.peak.compare_exchange_weak(seen, now);) {
      }
      // Hold the slot until the batch is full or no more items will come.
      co_await testing::eventually([&] { return c.inside.load() == 10 || c.started.load() > 15; });
      --c.inside;
      co_return i * 2;
    });
  }(count));
  EXPECT_EQ(count.peak.load(), 10);
  ASSERT_EQ(results.size(), 25u);
  std::sort(results.begin(), results.end());
  for (int i = 0; i < 25; ++i) EXPECT_EQ(results[i], i * 2);
}

TEST(ForEachBounded, ResultsComeInCompletionOrder) {
  Runtime rt(4);
  auto results = testing::run_async(rt, []() -> awaitable<std::vector<int>> {
    std::vector<CancelToken> release(3);
    auto ex = co_await boost::asio::this_coro::executor;
    auto run = spawn(ex, for_each_bounded(std::vector<int>{0, 1, 2}, 3, [&](int i) -> awaitable<int> {
      (void)co_await release[i].async_wait();
      co_return i;
    }));
    auto waiting = [&] { return release[0].waiting() + release[1].waiting() + release[2].waiting(); };
    co_await testing::eventually([&] { return waiting() == 3; });
    std::size_t left = 3;
    for (int i : {2, 0, 1}) {
      // The items share the task's strand, so each resumes (and files its
      // result) before the next one released can.
      release[i].cancel();
      --left;
      co_await testing::eventually([&] { return waiting() == left; });
    }
    auto r = co_await run.join();
    co_return r.value ? *r.value : std::vector<int>{};
  }());
  EXPECT_EQ(results, (std::vector<int>{2, 0, 1}));
}

// A time-out around the whole run abandons every item in flight; the permits
// they held are all back when the call returns, and no further item started.
TEST(ForEachBounded, AbandonedRunReleasesWhatItsItemsHeld) {
  Runtime rt(4);
  AsyncSemaphore sem(5);
  std::atomic<int> started{0};
  auto finished = testing::run_async(rt, [](AsyncSemaphore& sem, std::atomic<int>& started) -> awaitable<bool> {
    CancelToken never;
    auto run = [&]() -> awaitable<void> {
      (void)co_await for_each_bounded(std::vector<int>(20), 4, [&](int) -> awaitable<int> {
        auto permit = co_await sem.acquire();
        ++started;
        (void)co_await never.async_wait();
        co_return 0;
      });
    };
    auto done = co_await with_timeout(50ms, run());
    EXPECT_EQ(sem.available(), 5u);
    EXPECT_EQ(never.waiting(), 0u);
    co_return done;
  }(sem, started));
  EXPECT_FALSE(finished);
  EXPECT_EQ(started.load(), 4);
}

TEST(ForEachBounded, EmptyInputGivesNoResults) {
  Runtime rt(2);
  auto results = testing::run_async(
      rt, for_each_bounded(std::vector<int>{}, 3, [](int i) -> awaitable<int> { co_return i; }));
  EXPECT_TRUE(results.empty());
}

// The executor the children of a parallel group run on, seen from the
// children themselves, with the caller's for comparison.
struct ChildExecutors {
  boost::asio::any_io_executor caller;
  std::vector<boost::asio::any_io_executor> children;  // for_each_bounded's three, then with_timeout's
  int overlaps = 0;                                    // children found running at the same time
};

awaitable<ChildExecutors> child_executors() {
  ChildExecutors seen;
  seen.caller = co_await boost::asio::this_coro::executor;
  std::mutex mu;
  std::atomic<int> inside{0};
  std::vector<int> items{0, 1, 2};
  auto child = [&](int i) -> awaitable<int> {
    const boost::asio::any_io_executor mine = co_await boost::asio::this_coro::executor;
    {
      std::lock_guard lock(mu);
      seen.children.push_back(mine);
    }
    for (int step = 0; step < 20; ++step) {
      if (++inside > 1) ++seen.overlaps;
      std::this_thread::sleep_for(std::chrono::microseconds(200));  // room for another thread to come in
      --inside;
      co_await boost::asio::post(boost::asio::use_awaitable);
    }
    co_return i;
  };
  (void)co_await for_each_bounded(std::move(items), 3, child);
  auto op = [&]() -> awaitable<void> { seen.children.push_back(co_await boost::asio::this_coro::executor); };
  auto timed = op();
  (void)co_await with_timeout(10s, std::move(timed));
  co_return seen;
}

// A parallel group's branches may not run at the same time (their
// cancellation signals are not thread-safe): called from the bare
// multi-threaded executor, the kit gives them one strand of their own; from a
// strand, they share the caller's.
TEST(ParallelChildren, RunOnTheCallersStrandOrOneOfTheirOwn) {
  Runtime rt(4);
  rt.start();
  auto from_bare = boost::asio::co_spawn(rt.executor(), child_executors(), boost::asio::use_future);
  ASSERT_EQ(from_bare.wait_for(testing::kHangGuard), std::future_status::ready);
  const ChildExecutors bare = from_bare.get();
  EXPECT_FALSE(is_strand(bare.caller));
  ASSERT_EQ(bare.children.size(), 4u);
  EXPECT_TRUE(is_strand(bare.children[0]));
  for (size_t i = 1; i < 3; ++i) EXPECT_EQ(bare.children[i], bare.children[0]) << i;
  EXPECT_TRUE(is_strand(bare.children[3]));
  EXPECT_EQ(bare.overlaps, 0);

  const ChildExecutors stranded = testing::run_async(rt, child_executors());
  ASSERT_TRUE(is_strand(stranded.caller));
  ASSERT_EQ(stranded.children.size(), 4u);
  for (const auto& ex : stranded.children) EXPECT_EQ(ex, stranded.caller);
  EXPECT_EQ(stranded.overlaps, 0);
}

}  // namespace
}  // namespace zorvane::runtime
