#include "zorvane/runtime/async_rw_lock.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "support/run_async.h"
#include "zorvane/runtime/task_handle.h"

namespace zorvane::runtime {
namespace {

using boost::asio::awaitable;

// Names in the order they got the lock; readers may write at the same time.
struct Order {
  std::mutex mu;
  std::vector<std::string> names;
  void push(const std::string& n) {
    std::lock_guard lock(mu);
    names.push_back(n);
  }
};

// Takes the lock, notes its name, and holds the lock until `release` is
// cancelled. A cancelled wait notes nothing.
awaitable<void> take(AsyncRwLock& lock, bool write, std::string name, Order& order, CancelToken release) {
  if (write) {
    auto g = co_await lock.write();
    if (!g.ok()) co_return;
    order.push(name);
    (void)co_await release.async_wait();
  } else {
    auto g = co_await lock.read();
    if (!g.ok()) co_return;
    order.push(name);
    (void)co_await release.async_wait();
  }
}

TEST(AsyncRwLock, QueuedWriterBlocksLaterReadersAndAllAreServedInOrder) {
  Runtime rt(4);
  auto order = testing::run_async(rt, []() -> awaitable<std::vector<std::string>> {
    auto ex = co_await boost::asio::this_coro::executor;
    AsyncRwLock lock;
    Order order;
    CancelToken r1_done, w_done, r2_done, r3_done;

    auto r1 = spawn(ex, take(lock, false, "r1", order, r1_done));
    co_await testing::eventually([&] { return lock.readers() == 1; });
    auto w = spawn(ex, take(lock, true, "w", order, w_done));
    co_await testing::eventually([&] { return lock.waiting() == 1; });
    // Only readers hold the lock, yet the new reader queues behind the writer.
    auto r2 = spawn(ex, take(lock, false, "r2", order, r2_done));
    auto r3 = spawn(ex, take(lock, false, "r3", order, r3_done));
    co_await testing::eventually([&] { return lock.waiting() == 3; });
    EXPECT_FALSE(lock.try_read().has_value());

    r1_done.cancel();
    co_await testing::eventually([&] { return lock.has_writer(); });
    EXPECT_EQ(lock.readers(), 0u);
    EXPECT_EQ(lock.waiting(), 2u);

    w_done.cancel();
    // Both readers queued behind the writer are let in together.
    co_await testing::eventually([&] { return lock.readers() == 2; });
    EXPECT_EQ(lock.waiting(), 0u);
    r2_done.cancel();
    r3_done.cancel();
    for (auto* t : {&r1, &w, &r2, &r3}) EXPECT_EQ((co_await t->join()).status, JoinStatus::Completed);
    EXPECT_TRUE(lock.try_write().has_value());
    co_return order.names;
  }());
  ASSERT_EQ(order.size(), 4u);
  EXPECT_EQ(order[0], "r1");
  EXPECT_EQ(order[1], "w");
  // r2 and r3 enter together; either may write its name first.
  EXPECT_TRUE((order[2] == "r2" && order[3] == "r3") || (order[2] == "r3" && order[3] == "r2"));
}

TEST(AsyncRwLock, CancelledWriterLetsTheReadersBehindItIn) {
  Runtime rt(4);
  testing::run_async(rt, []() -> awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    AsyncRwLock lock;
    Order order;
    CancelToken hold, never, r2_done;
    auto r1 = spawn(ex, take(lock, false, "r1", order, hold));
    co_await testing::eventually([&] { return lock.readers() == 1; });
    auto w = spawn(ex, take(lock, true, "w", order, never));
    co_await testing::eventually([&] { return lock.waiting() == 1; });
    auto r2 = spawn(ex, take(lock, false, "r2", order, r2_done));
    co_await testing::eventually([&] { return lock.waiting() == 2; });

    w.abort();  // the writer gives up while r1 still reads
    co_await testing::eventually([&] { return lock.readers() == 2; });
    EXPECT_EQ(lock.waiting(), 0u);
    EXPECT_FALSE(lock.has_writer());
    hold.cancel();
    r2_done.cancel();
    co_await r1.join();
    co_await w.join();
    co_await r2.join();
    EXPECT_EQ(order.names, (std::vector<std::string>{"r1", "r2"}));
  }());
}

// Many tasks on many threads: writers alone, readers never beside a writer.
TEST(AsyncRwLock, ExcludesWritersUnderContention) {
  Runtime rt(4);
  struct Shared {
    AsyncRwLock lock;
    int value = 0;            // written only under the write lock
    std::atomic<int> inside_write{0};
    std::atomic<int> inside_read{0};
    std::atomic<bool> violated{false};
  } shared;
  testing::run_async(rt, [](Shared& s) -> awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    std::vector<TaskHandle<void>> tasks;
    for (int t = 0; t < 8; ++t) {
      tasks.push_back(spawn(ex, [](Shared& s, bool writer) -> awaitable<void> {
        for (int i = 0; i < 300; ++i) {
          if (writer) {
            auto g = co_await s.lock.write();
            if (s.inside_write++ != 0 || s.inside_read.load() != 0) s.violated = true;
            int v = s.value;
            co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
            s.value = v + 1;
            --s.inside_write;
          } else {
            auto g = co_await s.lock.read();
            ++s.inside_read;
            if (s.inside_write.load() != 0) s.violated = true;
            --s.inside_read;
          }
        }
      }(s, t % 2 == 0)));
    }
    for (auto& t : tasks) EXPECT_EQ((co_await t.join()).status, JoinStatus::Completed);
  }(shared));
  EXPECT_FALSE(shared.violated.load());
  EXPECT_EQ(shared.value, 4 * 300);
}

}  // namespace
}  // namespace zorvane::runtime
