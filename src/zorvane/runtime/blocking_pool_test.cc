#include "zorvane/runtime/blocking_pool.h"

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "support/run_async.h"
#include "zorvane/runtime/run_blocking.h"
#include "zorvane/runtime/runtime.h"

namespace zorvane::runtime {
namespace {

using namespace std::chrono_literals;

// Jobs that block until the test opens the gate, counting who got in.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int inside = 0;
  int done = 0;

  void pass() {
    std::unique_lock lock(mu);
    ++inside;
    cv.notify_all();
    cv.wait(lock, [this] { return open; });
    ++done;
    cv.notify_all();
  }
  void release() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
  // True once `n` are inside (or done), within the hang guard.
  bool wait_inside(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, testing::kHangGuard, [&] { return inside >= n; });
  }
  bool wait_done(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, testing::kHangGuard, [&] { return done >= n; });
  }
};

// A pool of fixed size deadlocks here: every job waits until all of them
// run at once.
TEST(BlockingPool, GrowsSoThatJobsThatBlockTogetherAllRun) {
  BlockingPool pool(16, 10s);
  Gate gate;
  for (int i = 0; i < 12; ++i) boost::asio::post(pool, [&gate] { gate.pass(); });
  EXPECT_TRUE(gate.wait_inside(12));
  EXPECT_EQ(pool.threads(), 12u);
  gate.release();
  EXPECT_TRUE(gate.wait_done(12));
}

// Beyond the bound the jobs wait for a free thread instead of making more.
TEST(BlockingPool, MakesNoMoreThreadsThanItsBoundAndRunsTheRestLater) {
  BlockingPool pool(3, 10s);
  Gate gate;
  for (int i = 0; i < 7; ++i) pool.submit([&gate] { gate.pass(); });
  EXPECT_TRUE(gate.wait_inside(3));
  EXPECT_EQ(pool.threads(), 3u);
  gate.release();
  EXPECT_TRUE(gate.wait_done(7));
  EXPECT_LE(pool.threads(), 3u);
}

// A job that comes while a thread waits is taken by it, not by a new one;
// a thread idle for its idle time ends, and the pool makes one again later.
TEST(BlockingPool, ReusesAnIdleThreadAndEndsThreadsThatStayIdle) {
  BlockingPool pool(8, 200ms);
  std::atomic<int> ran{0};
  pool.submit([&] { ++ran; });
  ASSERT_TRUE(testing::wait_until([&] { return pool.idle_threads() == 1; }));
  for (int i = 0; i < 5; ++i) {
    pool.submit([&] { ++ran; });
    ASSERT_TRUE(testing::wait_until([&] { return ran == i + 2 && pool.idle_threads() == 1; }));
    EXPECT_EQ(pool.threads(), 1u);
  }
  EXPECT_TRUE(testing::wait_until([&] { return pool.threads() == 0; }));
  pool.submit([&] { ++ran; });
  EXPECT_TRUE(testing::wait_until([&] { return ran == 7; }));
}

// The destructor waits for the jobs that run and drops those not started,
// destroying what they own.
TEST(BlockingPool, DestructionWaitsForRunningJobsAndDropsQueuedOnes) {
  Gate gate;
  auto owned = std::make_shared<int>(0);
  std::atomic<int> queued_ran{0};
  std::atomic<bool> running_finished{false};
  std::thread opener;
  {
    BlockingPool pool(1, 10s);
    pool.submit([&] {
      gate.pass();
      running_finished = true;
    });
    ASSERT_TRUE(gate.wait_inside(1));
    pool.submit([&, owned] { ++queued_ran; });
    EXPECT_EQ(owned.use_count(), 2);
    opener = std::thread([&] {
      std::this_thread::sleep_for(20ms);
      gate.release();
    });
  }
  opener.join();
  EXPECT_TRUE(running_finished);
  EXPECT_EQ(queued_ran, 0);
  EXPECT_EQ(owned.use_count(), 1);
}

// What a library keeps per thread behind a pthread key (the TLS library's
// error queue) is released by the thread's end. end_threads returns only once
// every thread has ended that way, a busy one after its job, also one made
// for a job submitted meanwhile; the pool takes jobs again afterwards.
std::atomic<int> released_early{0};
std::atomic<int> released_late{0};

TEST(BlockingPool, EndThreadsReturnsOnceEveryThreadHasEndedAndItsStateIsReleased) {
  pthread_key_t early, late;
  ASSERT_EQ(pthread_key_create(&early, [](void*) { ++released_early; }), 0);
  ASSERT_EQ(pthread_key_create(&late, [](void*) { ++released_late; }), 0);
  Gate gate;
  BlockingPool pool(4, 10s);  // idle threads would stay for 10 s
  for (int i = 0; i < 3; ++i) {
    pool.submit([&] {
      pthread_setspecific(early, &gate);
      gate.pass();
    });
  }
  ASSERT_TRUE(gate.wait_inside(3));
  std::thread submitter([&] {
    gate.release();
    pool.submit([&] { pthread_setspecific(late, &gate); });
  });
  pool.end_threads();
  submitter.join();
  pool.end_threads();  // the late job's thread, if the first call was over before it came
  EXPECT_EQ(pool.threads(), 0u);
  EXPECT_EQ(released_early, 3);
  EXPECT_EQ(released_late, 1);
  std::atomic<bool> ran{false};
  pool.submit([&] { ran = true; });
  EXPECT_TRUE(testing::wait_until([&] { return ran.load(); }));
  pthread_key_delete(early);
  pthread_key_delete(late);
}

TEST(BlockingPool, RunsRunBlockingJobsOffTheRuntime) {
  Runtime rt(2);
  BlockingPool own(2, 10s);
  auto where = testing::run_async(rt, run_blocking(own, [&rt] { return rt.running_in_this_thread(); }));
  ASSERT_TRUE(where.ok());
  EXPECT_FALSE(where.value());
}

}  // namespace
}  // namespace zorvane::runtime
