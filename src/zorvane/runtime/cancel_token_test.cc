/*
 * Checks the token through its copies: first the shared flag alone, then four coroutines suspended
 * in async_wait() that one cancel() must release.
 */
#include "zorvane/runtime/cancel_token.h"

#include <gtest/gtest.h>

#include <vector>

#include "support/run_async.h"
#include "zorvane/runtime/task_handle.h"

namespace zorvane::runtime {
namespace {

using boost::asio::awaitable;

TEST(CancelToken, CopiesShareOneStateAndCancelIsIdempotent) {
  CancelToken a;
  CancelToken b = a;
  CancelToken other;
  EXPECT_TRUE(a == b);
  EXPECT_FALSE(a == other);
  b.cancel();
  b.cancel();
  EXPECT_TRUE(a.is_cancelled());
  EXPECT_FALSE(other.is_cancelled());
}

TEST(CancelToken, CancelWakesEveryWaiterAndLaterWaitsPassAtOnce) {
  Runtime rt(4);
  testing::run_async(rt, []() -> awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    CancelToken token;
    std::vector<TaskHandle<bool>> waiters;
    for (int i = 0; i < 4; ++i) {
      // The token is a parameter, not a capture, so it lives in the coroutine's frame after this
      // temporary lambda is gone.
      waiters.push_back(spawn(ex, [](CancelToken t) -> awaitable<bool> { co_return (co_await t.async_wait()).ok(); }(token)));
    }
    // Without this, a waiter starting after cancel() would pass through the already-set path and
    // the wake-up would go untested.
    co_await testing::eventually([&] { return token.waiting() == 4; });
    CancelToken(token).cancel();  // through another copy
    for (auto& w : waiters) EXPECT_EQ((co_await w.join()).value, std::optional<bool>(true));
    EXPECT_TRUE((co_await token.async_wait()).ok());
    EXPECT_EQ(token.waiting(), 0u);
  }());
}

}  // namespace
}  // namespace zorvane::runtime
