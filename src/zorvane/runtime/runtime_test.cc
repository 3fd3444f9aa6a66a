#include "zorvane/runtime/runtime.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/run_async.h"
#include "zorvane/runtime/cancel_token.h"
#include "zorvane/runtime/strand.h"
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

// Where a handler ran.
struct Seen {
  std::thread::id thread;
  bool on_shared_threads = false;
};

Seen where_posted(Runtime& rt, const boost::asio::any_io_executor& executor) {
  std::promise<Seen> seen;
  boost::asio::post(executor, [&] { seen.set_value({std::this_thread::get_id(), rt.running_in_this_thread()}); });
  return seen.get_future().get();
}

TEST(Runtime, ConnectionLoopsKeepEachExecutorsWorkOnOneThreadOfItsOwn) {
  using namespace std::chrono_literals;
  Runtime rt(2);
  // Loops asked for before the start run once the runtime starts.
  const auto loops = rt.connection_executors();
  rt.start();
  ASSERT_EQ(loops.size(), 2u);
  EXPECT_TRUE(rt.connection_executors() == loops);  // made once
  const auto& first = loops[0];
  const auto& second = loops[1];
  EXPECT_FALSE(first == second);

  std::set<std::thread::id> loop_threads;
  for (const auto& loop : {first, second}) {
    const Seen a = where_posted(rt, loop);
    const Seen b = where_posted(rt, loop);
    EXPECT_EQ(a.thread, b.thread);
    EXPECT_FALSE(a.on_shared_threads);
    loop_threads.insert(a.thread);
    // A coroutine on a loop that waits on a timer of the shared io_context
    // carries on on its loop's thread.
    std::promise<std::thread::id> resumed;
    boost::asio::co_spawn(
        loop,
        [&]() -> awaitable<void> {
          boost::asio::steady_timer timer(rt.executor(), 1ms);
          co_await timer.async_wait(boost::asio::use_awaitable);
          resumed.set_value(std::this_thread::get_id());
        },
        boost::asio::detached);
    EXPECT_EQ(resumed.get_future().get(), a.thread);
  }
  EXPECT_EQ(loop_threads.size(), 2u);

  EXPECT_EQ(runtime_of(rt.executor()), &rt);
  EXPECT_EQ(runtime_of(new_strand(rt.executor())), &rt);
  EXPECT_EQ(runtime_of(first), &rt);
  boost::asio::io_context bare;
  EXPECT_EQ(runtime_of(bare.get_executor()), nullptr);
}

// How often thread `tid` of this process has gone to sleep.
long sleeps_of(long tid) {
  std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("voluntary_ctxt_switches:")) return std::stol(line.substr(line.find(':') + 1));
  }
  return -1;
}

// Fifty pipes written one after another, a millisecond apart: a loop that
// woke for each would sleep about fifty times; the output loop handles what
// arrived during its pause in one round, two sleeps (its wait and its pause)
// per kOutputPace the writes took, however slowly a loaded machine runs them.
TEST(Runtime, TheOutputLoopHandlesWhatArrivesTogetherInFewWakeUps) {
  using namespace std::chrono_literals;
  constexpr int kPipes = 50;
  Runtime rt(2);
  rt.start();
  const auto output = rt.output_executor();
  EXPECT_TRUE(rt.output_executor() == output);  // made once
  EXPECT_EQ(runtime_of(output), &rt);
  const Seen where = where_posted(rt, output);
  EXPECT_FALSE(where.on_shared_threads);
  std::promise<long> tid;
  boost::asio::post(output, [&] { tid.set_value(::syscall(SYS_gettid)); });
  const long output_tid = tid.get_future().get();

  std::vector<int> write_ends;
  std::atomic<int> read{0};
  std::atomic<bool> elsewhere{false};
  std::promise<void> all_read;
  for (int i = 0; i < kPipes; ++i) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    write_ends.push_back(fds[1]);
    boost::asio::co_spawn(
        output,
        [&, fd = fds[0]]() -> awaitable<void> {
          boost::asio::posix::stream_descriptor pipe(co_await boost::asio::this_coro::executor, fd);
          char byte;
          co_await pipe.async_read_some(boost::asio::buffer(&byte, 1), boost::asio::use_awaitable);
          if (::syscall(SYS_gettid) != output_tid) elsewhere = true;
          if (++read == kPipes) all_read.set_value();
        },
        boost::asio::detached);
  }
  // Every reader waits before the first byte is written.
  std::promise<void> settled;
  boost::asio::post(output, [&] { settled.set_value(); });
  settled.get_future().wait();
  std::this_thread::sleep_for(100ms);

  const long sleeps_before = sleeps_of(output_tid);
  const auto began = std::chrono::steady_clock::now();
  for (int fd : write_ends) {
    ASSERT_EQ(::write(fd, "x", 1), 1);
    std::this_thread::sleep_for(1ms);
  }
  all_read.get_future().wait();
  const long sleeps = sleeps_of(output_tid) - sleeps_before;
  const long rounds = (std::chrono::steady_clock::now() - began) / kOutputPace + 1;
  EXPECT_FALSE(elsewhere) << "a reader ran on another thread than the output loop's";
  EXPECT_LE(sleeps, 2 * rounds + 4) << "the output loop slept " << sleeps << " times for " << kPipes
                                    << " pipes written over " << rounds << " of its pauses";
  for (int fd : write_ends) ::close(fd);
}

TEST(Runtime, WorkPendingOnOneContextThatOwnsObjectsOfAnotherIsDroppedSafely) {
  using namespace std::chrono_literals;
  auto rt = std::make_unique<Runtime>(2);
  rt->start();
  std::promise<void> waiting_on_shared, waiting_on_loop;
  // On a loop, owning a timer of the loop, waiting on the shared io_context;
  // and the other way round. Neither ends before the runtime is destroyed.
  auto waiter = [](boost::asio::any_io_executor own, boost::asio::any_io_executor other,
                   std::promise<void>& waiting) -> awaitable<void> {
    boost::asio::steady_timer owned(own, 1h);
    owned.async_wait([](boost::system::error_code) {});
    boost::asio::steady_timer long_wait(other, 1h);
    waiting.set_value();
    co_await long_wait.async_wait(boost::asio::use_awaitable);
  };
  const auto loop = rt->connection_executors().front();
  boost::asio::co_spawn(loop, waiter(loop, rt->executor(), waiting_on_shared), boost::asio::detached);
  boost::asio::co_spawn(rt->executor(), waiter(rt->executor(), loop, waiting_on_loop), boost::asio::detached);
  waiting_on_shared.get_future().wait();
  waiting_on_loop.get_future().wait();
  rt.reset();  // under the sanitizers: no use of a destroyed io_context
}

}  // namespace
}  // namespace zorvane::runtime
