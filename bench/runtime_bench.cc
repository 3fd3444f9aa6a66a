// Baselines of the runtime kit: uncontended acquire-release of each lock, a
// contended hand-over, spawn+join of a trivial task, and a round trip through
// the blocking pool.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "zorvane/runtime/async_mutex.h"
#include "zorvane/runtime/async_rw_lock.h"
#include "zorvane/runtime/async_semaphore.h"
#include "zorvane/runtime/run_blocking.h"
#include "zorvane/runtime/task_handle.h"

namespace {

using boost::asio::awaitable;
using namespace zorvane::runtime;

// Runs `body(state)` as a coroutine on a one-thread io_context driven by the
// benchmark's own thread.
template <class Body>
void run_on_io(benchmark::State& state, Body body) {
  boost::asio::io_context io;
  boost::asio::co_spawn(io, body(state), boost::asio::detached);
  io.run();
}

// The guard leaves scope at the end of each pass, so one figure covers both lock and release, and
// the next pass finds the mutex free. DoNotOptimize keeps the compiler from discarding the
// otherwise unused guard.
void BM_MutexLockUnlock(benchmark::State& state) {
  AsyncMutex mu;
  // A coroutine lambda keeps its captures in the closure object, not in the coroutine frame.
  // run_on_io holds that closure as its own parameter until io.run() returns, so the reference to
  // the lock stays valid across every suspension.
  run_on_io(state, [&](benchmark::State& s) -> awaitable<void> {
    for (auto _ : s) {
      auto g = co_await mu.lock();
      benchmark::DoNotOptimize(g);
    }
  });
}
BENCHMARK(BM_MutexLockUnlock);

void BM_RwLockRead(benchmark::State& state) {
  AsyncRwLock lock;
  run_on_io(state, [&](benchmark::State& s) -> awaitable<void> {
    for (auto _ : s) {
      auto g = co_await lock.read();
      benchmark::DoNotOptimize(g);
    }
  });
}
BENCHMARK(BM_RwLockRead);

void BM_RwLockWrite(benchmark::State& state) {
  AsyncRwLock lock;
  run_on_io(state, [&](benchmark::State& s) -> awaitable<void> {
    for (auto _ : s) {
      auto g = co_await lock.write();
      benchmark::DoNotOptimize(g);
    }
  });
}
BENCHMARK(BM_RwLockWrite);

void BM_SemaphoreAcquireRelease(benchmark::State& state) {
  // Only one permit is out at a time, so with three the count never falls below two and acquire
  // has no reason to wait.
  AsyncSemaphore sem(3);
  run_on_io(state, [&](benchmark::State& s) -> awaitable<void> {
    for (auto _ : s) {
      auto p = co_await sem.acquire();
      benchmark::DoNotOptimize(p);
    }
  });
}
BENCHMARK(BM_SemaphoreAcquireRelease);

// Two coroutines take turns on one mutex: every acquisition goes through the
// queue and a posted completion.
void BM_MutexContendedHandOver(benchmark::State& state) {
  AsyncMutex mu;
  boost::asio::io_context io;
  // Both coroutines run on the one thread inside io.run(), so a plain bool is enough to tell the
  // other one to stop.
  bool done = false;
  auto other = [&]() -> awaitable<void> {
    while (!done) {
      auto g = co_await mu.lock();
      // Posting while the guard is held gives the opposite coroutine a turn to ask for the mutex,
      // which makes it queue instead of finding the lock free.
      co_await boost::asio::post(io, boost::asio::use_awaitable);
    }
  };
  auto measured = [&](benchmark::State& s) -> awaitable<void> {
    for (auto _ : s) {
      auto g = co_await mu.lock();
      co_await boost::asio::post(io, boost::asio::use_awaitable);
    }
    // Without this the other coroutine would loop for ever and io.run() would not return.
    done = true;
  };
  boost::asio::co_spawn(io, other(), boost::asio::detached);
  boost::asio::co_spawn(io, measured(state), boost::asio::detached);
  io.run();
}
BENCHMARK(BM_MutexContendedHandOver);

void BM_SpawnJoin(benchmark::State& state) {
  boost::asio::io_context io;
  auto ex = io.get_executor();
  auto body = [&](benchmark::State& s) -> awaitable<void> {
    for (auto _ : s) {
      // The inner lambda captures nothing, so its coroutine may outlive the temporary closure.
      auto task = spawn(ex, []() -> awaitable<int> { co_return 1; }());
      auto r = co_await task.join();
      benchmark::DoNotOptimize(r);
    }
  };
  boost::asio::co_spawn(io, body(state), boost::asio::detached);
  io.run();
}
BENCHMARK(BM_SpawnJoin);

void BM_RunBlockingRoundTrip(benchmark::State& state) {
  // The job itself only returns a constant, so the figure is the cost of going to the pool's
  // single thread and back.
  boost::asio::thread_pool pool(1);
  run_on_io(state, [&](benchmark::State& s) -> awaitable<void> {
    for (auto _ : s) {
      auto r = co_await run_blocking(pool, [] { return 1; });
      benchmark::DoNotOptimize(r);
    }
  });
}
BENCHMARK(BM_RunBlockingRoundTrip);

}  // namespace
