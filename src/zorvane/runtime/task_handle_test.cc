/*
 * Runs tasks on a Runtime and checks what a waiting caller is told when its wait times out, when
 * the task ends, and when the caller gives up first. Each test starts work, drives the waiting
 * side through testing::run_async and compares the outcome. Where a task must still be pending at
 * a check, it waits on a CancelToken whose cancel() acts as the go signal, so the order of events
 * does not hang on sleeps.
 */
#include "zorvane/runtime/task_handle.h"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>

#include "support/run_async.h"

namespace zorvane::runtime {
namespace {

using boost::asio::awaitable;
using namespace std::chrono_literals;

TEST(TaskHandle, JoinTimeOutLeavesTheTaskRunning) {
  Runtime rt(4);
  CancelToken proceed;
  // The token is a parameter, not a capture: the closure dies with this statement, while
  // parameters are kept in the coroutine frame.
  auto task = spawn(rt, [](CancelToken proceed) -> awaitable<int> {
    (void)co_await proceed.async_wait();
    co_return 42;
  }(proceed));

  // The task cannot end before proceed is cancelled, so this join times out however slow the
  // machine is.
  auto first = testing::run_async(rt, task.join(10ms));
  EXPECT_EQ(first.status, JoinStatus::NotFinished);
  EXPECT_FALSE(first.value.has_value());
  EXPECT_FALSE(task.finished());

  proceed.cancel();
  auto second = testing::run_async(rt, task.join());
  EXPECT_EQ(second.status, JoinStatus::Completed);
  EXPECT_EQ(second.value, std::optional<int>(42));
  EXPECT_TRUE(task.finished());
  // The value went to the first join that saw the end.
  auto third = testing::run_async(rt, task.join(1s));
  EXPECT_EQ(third.status, JoinStatus::Completed);
  EXPECT_FALSE(third.value.has_value());
}

// One way for a task to end. The panic text is compared in every case, so cases that do not throw
// expect it empty.
struct EndCase {
  const char* name;
  std::function<awaitable<void>()> body;
  bool abort;
  JoinStatus status;
  std::string panic;
};

void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class TaskEnd : public ::testing::TestWithParam<EndCase> {};

TEST_P(TaskEnd, IsReportedByJoin) {
  Runtime rt(4);
  auto task = spawn(rt, GetParam().body());
  if (GetParam().abort) task.abort();
  // The bounded join turns a hang into a failed status check.
  auto r = testing::run_async(rt, task.join(testing::kHangGuard));
  EXPECT_EQ(r.status, GetParam().status);
  EXPECT_EQ(r.panic, GetParam().panic);
  EXPECT_TRUE(task.finished());
}

awaitable<void> long_sleep() {
  // Throws operation_aborted when cancelled, like any asio wait without as_tuple.
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 1h);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

INSTANTIATE_TEST_SUITE_P(
    Kit, TaskEnd,
    ::testing::Values(
        EndCase{"returns", []() -> awaitable<void> { co_return; }, false, JoinStatus::Completed, ""},
        EndCase{"throws_std", []() -> awaitable<void> {
                  throw std::runtime_error("disk on fire");
                  // Unreachable, but it makes the lambda a coroutine; without it the exception
                  // would leave body() in the test itself, before spawn.
                  co_return;
                }, false, JoinStatus::Panicked, "disk on fire"},
        EndCase{"throws_other", []() -> awaitable<void> {
                  // An int has no what(), so a fixed text is expected.
                  throw 7;
                  co_return;
                }, false, JoinStatus::Panicked, "unknown exception"},
        EndCase{"aborted_in_a_wait", long_sleep, true, JoinStatus::Aborted, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// A caller that gives up (its time runs out) gets the cancelled error while
// the task runs on to its end; an exception escaping the task is a failure.
TEST(RunToEnd, TheTaskOutlivesItsAbandonedCaller) {
  Runtime rt(4);
  CancelToken proceed;
  auto finished = std::make_shared<std::atomic<bool>>(false);
  // The flag is shared because the work may outlive the caller that started it.
  auto work = [](CancelToken proceed, std::shared_ptr<std::atomic<bool>> finished) -> awaitable<Result<int>> {
    (void)co_await proceed.async_wait();
    *finished = true;
    co_return 42;
  };
  const auto failure = [](std::string m) { return ZorvaneError::service("svc", std::move(m)); };
  auto abandoned = testing::run_async(rt, with_timeout(20ms, run_to_end(rt.executor(), work(proceed, finished),
                                                                         "Work", failure)));
  EXPECT_FALSE(abandoned.has_value());
  EXPECT_FALSE(finished->load());
  proceed.cancel();
  // Nobody is left to join the abandoned work, so its end is seen through the flag.
  testing::run_async(rt, testing::eventually([&] { return finished->load(); }));

  auto waited = testing::run_async(rt, run_to_end(rt.executor(), work(proceed, finished), "Work", failure));
  ASSERT_TRUE(waited.ok());
  EXPECT_EQ(*waited, 42);

  auto throws = []() -> awaitable<Result<int>> {
    throw std::runtime_error("disk on fire");
    co_return 0;
  };
  auto failed = testing::run_async(rt, run_to_end(rt.executor(), throws(), "Work", failure));
  ASSERT_FALSE(failed.ok());
  // Joins the service name from failure, the label given to run_to_end and the exception's
  // message.
  EXPECT_EQ(failed.error().to_string(), "Service 'svc' error: Work failed: disk on fire");
}

}  // namespace
}  // namespace zorvane::runtime
