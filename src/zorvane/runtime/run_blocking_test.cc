/*
 * Runs small functions through run_blocking and checks what the awaiting side gets back: values,
 * errors and exceptions all arrive as a Result. It also checks which threads the work stays off,
 * and how a cancelled error is told from others.
 */
#include "zorvane/runtime/run_blocking.h"

#include <boost/asio/thread_pool.hpp>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "support/run_async.h"

namespace zorvane::runtime {
namespace {

using boost::asio::awaitable;

// What each kind of function gives back, as the text of its Result.
awaitable<std::vector<std::string>> outcomes() {
  auto text = [](const auto& r) -> std::string {
    if (!r.ok()) return "error: " + r.error().to_string();
    // decay_t strips the const reference, which has no nested value_type; the void case needs its
    // own branch because to_string has nothing to convert.
    if constexpr (std::is_void_v<typename std::decay_t<decltype(r)>::value_type>) {
      return "ok";
    } else {
      return "ok: " + std::to_string(r.value());
    }
  };
  std::vector<std::string> out;
  out.push_back(text(co_await run_blocking([] { return 5; })));
  // A returned Result is passed on, not nested in another: 6 gives "ok: 6", just as a plain 5
  // gives "ok: 5".
  out.push_back(text(co_await run_blocking([]() -> Result<int> { return 6; })));
  out.push_back(text(co_await run_blocking([]() -> Result<int> { return ZorvaneError::state("locked"); })));
  out.push_back(text(co_await run_blocking([] {})));
  // The body only throws, so without "-> int" the return type would be deduced as void.
  out.push_back(text(co_await run_blocking([]() -> int { throw std::runtime_error("bad sector"); })));
  co_return out;
}

TEST(RunBlocking, ReturnsEveryOutcomeAsAValue) {
  Runtime rt(2);
  EXPECT_EQ(testing::run_async(rt, outcomes()),
            (std::vector<std::string>{"ok: 5", "ok: 6", "error: State error: locked", "ok",
                                      "error: Platform error: blocking task failed: bad sector"}));
}

TEST(RunBlocking, RunsOnTheGivenPoolNotOnTheRuntime) {
  Runtime rt(2);
  boost::asio::thread_pool own(1);
  // The lambda evaluates the check on the thread that runs it, so false means that thread is not
  // serving rt's shared io_context.
  auto where = testing::run_async(rt, run_blocking(own, [&rt] { return rt.running_in_this_thread(); }));
  ASSERT_TRUE(where.ok());
  EXPECT_FALSE(where.value());
}

TEST(RunBlocking, CancelledErrorIsRecognisable) {
  EXPECT_TRUE(is_cancelled(cancelled_error()));
  EXPECT_FALSE(is_cancelled(ZorvaneError::io(std::make_error_code(std::errc::timed_out))));
  // The message text alone does not make an error count as cancelled.
  EXPECT_FALSE(is_cancelled(ZorvaneError::state("cancelled")));
}

}  // namespace
}  // namespace zorvane::runtime
