// Every wait of the kit, blocked, then ended three ways: by a time-out around
// it, by an abort of its task, and by the event it waits for. A cancelled wait
// must return promptly, leave no waiter behind and never be granted later.
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <atomic>
#include <future>
#include <memory>
#include <optional>
#include <vector>

#include "support/run_async.h"
#include "zorvane/runtime/async_mutex.h"
#include "zorvane/runtime/async_rw_lock.h"
#include "zorvane/runtime/async_semaphore.h"
#include "zorvane/runtime/cancel_token.h"
#include "zorvane/runtime/periodic_timer.h"
#include "zorvane/runtime/run_blocking.h"
#include "zorvane/runtime/task_handle.h"
#include "zorvane/runtime/with_timeout.h"

namespace zorvane::runtime {
namespace {

using boost::asio::awaitable;
using namespace std::chrono_literals;

// A wait that blocks until unblock() is called.
class Blocked {
 public:
  virtual ~Blocked() = default;
  // Brings the primitive to where wait() blocks.
  virtual awaitable<void> prepare() { co_return; }
  // True when the wait was granted, false when it reported cancellation.
  virtual awaitable<bool> wait() = 0;
  // Waiters queued on the primitive.
  virtual std::size_t waiting() const = 0;
  virtual void unblock() = 0;
  // After unblock(): the primitive is free again, i.e. no cancelled wait still
  // holds (or will be handed) what it asked for.
  virtual bool settled() = 0;
};

template <class R>
bool granted(const Result<R>& r) {
  if (!r.ok()) {
    EXPECT_TRUE(is_cancelled(r.error())) << r.error().to_string();
  }
  return r.ok();
}

class MutexWait : public Blocked {
 public:
  awaitable<bool> wait() override { co_return granted(co_await mu_.lock()); }
  std::size_t waiting() const override { return mu_.waiting(); }
  void unblock() override { holder_.reset(); }
  bool settled() override { return mu_.try_lock().has_value(); }

 private:
  AsyncMutex mu_;
  std::optional<AsyncMutex::Guard> holder_ = mu_.try_lock();
};

class ReadWait : public Blocked {
 public:
  awaitable<bool> wait() override { co_return granted(co_await lock_.read()); }
  std::size_t waiting() const override { return lock_.waiting(); }
  void unblock() override { writer_.reset(); }
  bool settled() override { return lock_.try_write().has_value(); }

 private:
  AsyncRwLock lock_;
  std::optional<AsyncRwLock::WriteGuard> writer_ = lock_.try_write();
};

class WriteWait : public Blocked {
 public:
  awaitable<bool> wait() override { co_return granted(co_await lock_.write()); }
  std::size_t waiting() const override { return lock_.waiting(); }
  void unblock() override { reader_.reset(); }
  bool settled() override { return lock_.try_write().has_value(); }

 private:
  AsyncRwLock lock_;
  std::optional<AsyncRwLock::ReadGuard> reader_ = lock_.try_read();
};

class SemaphoreWait : public Blocked {
 public:
  awaitable<bool> wait() override { co_return granted(co_await sem_.acquire()); }
  std::size_t waiting() const override { return sem_.waiting(); }
  void unblock() override { holder_.reset(); }
  bool settled() override { return sem_.available() == 1; }

 private:
  AsyncSemaphore sem_{1};
  std::optional<AsyncSemaphore::Permit> holder_ = sem_.try_acquire();
};

class TokenWait : public Blocked {
 public:
  awaitable<bool> wait() override { co_return granted(co_await token_.async_wait()); }
  std::size_t waiting() const override { return token_.waiting(); }
  void unblock() override { token_.cancel(); }
  bool settled() override { return token_.waiting() == 0; }

 private:
  CancelToken token_;
};

// The timer's first tick is consumed; the next is an hour away. Nothing but
// cancellation ends the wait (the ticking itself is tested beside the timer).
class TickWait : public Blocked {
 public:
  explicit TickWait(const boost::asio::any_io_executor& ex) : timer_(ex, 1h, MissedTicks::Skip) {}
  awaitable<void> prepare() override { EXPECT_TRUE((co_await timer_.tick()).ok()); }
  awaitable<bool> wait() override { co_return granted(co_await timer_.tick()); }
  std::size_t waiting() const override { return 0; }
  void unblock() override {}
  bool settled() override { return true; }

 private:
  PeriodicTimer timer_;
};

// A blocking job that runs until unblock(); its end must still come, after
// its waiter has gone.
class BlockingWait : public Blocked {
 public:
  awaitable<bool> wait() override {
    auto job = [release = release_, finished = finished_] {
      release->get_future().wait();
      finished->store(true);
      return 7;
    };
    auto r = co_await run_blocking(job);
    co_return granted(r);
  }
  std::size_t waiting() const override { return 0; }
  void unblock() override { release_->set_value(); }
  bool settled() override {
    for (int i = 0; i < 30000 && !finished_->load(); ++i) std::this_thread::sleep_for(1ms);
    return finished_->load();
  }

 private:
  std::shared_ptr<std::promise<void>> release_ = std::make_shared<std::promise<void>>();
  std::shared_ptr<std::atomic<bool>> finished_ = std::make_shared<std::atomic<bool>>(false);
};

struct WaitCase {
  const char* name;
  std::function<std::unique_ptr<Blocked>(const boost::asio::any_io_executor&)> make;
  bool queued;       // the wait sits in a queue that waiting() shows
  bool unblockable;  // unblock() ends the wait with a grant
};

const WaitCase kCases[] = {
    {"mutex_lock", [](auto&) { return std::make_unique<MutexWait>(); }, true, true},
    {"rw_read_behind_writer", [](auto&) { return std::make_unique<ReadWait>(); }, true, true},
    {"rw_write_behind_reader", [](auto&) { return std::make_unique<WriteWait>(); }, true, true},
    {"semaphore_acquire", [](auto&) { return std::make_unique<SemaphoreWait>(); }, true, true},
    {"token_wait", [](auto&) { return std::make_unique<TokenWait>(); }, true, true},
    {"timer_tick", [](auto& ex) { return std::make_unique<TickWait>(ex); }, false, false},
    {"run_blocking", [](auto&) { return std::make_unique<BlockingWait>(); }, false, true},
};

void PrintTo(const WaitCase& c, std::ostream* os) { *os << c.name; }

std::vector<WaitCase> cases_where(bool WaitCase::*flag) {
  std::vector<WaitCase> out;
  for (const auto& c : kCases) {
    if (c.*flag) out.push_back(c);
  }
  return out;
}

class WaitCancellation : public ::testing::TestWithParam<WaitCase> {
 protected:
  Runtime rt_{4};
};
class UnblockableWait : public WaitCancellation {};
class QueuedWait : public WaitCancellation {};

TEST_P(WaitCancellation, TimeoutCancelsTheWaitAndLeavesNothingBehind) {
  auto blocked = GetParam().make(rt_.executor());
  auto outcome = testing::run_async(rt_, [](Blocked& b) -> awaitable<std::optional<bool>> {
    co_await b.prepare();
    co_return co_await with_timeout(20ms, b.wait());
  }(*blocked));
  EXPECT_FALSE(outcome.has_value());
  EXPECT_EQ(blocked->waiting(), 0u);
  blocked->unblock();
  EXPECT_TRUE(blocked->settled());
}

TEST_P(WaitCancellation, AbortOfTheTaskCancelsTheWait) {
  auto blocked = GetParam().make(rt_.executor());
  std::atomic<bool> started{false};
  auto task = spawn(rt_, [](Blocked& b, std::atomic<bool>& s) -> awaitable<bool> {
    co_await b.prepare();
    s = true;
    co_return co_await b.wait();
  }(*blocked, started));
  auto joined = testing::run_async(rt_, [](TaskHandle<bool> t, std::atomic<bool>& s) -> awaitable<JoinResult<bool>> {
    co_await testing::eventually([&] { return s.load(); });
    // The task runs on its strand until it is suspended in the wait, so the
    // abort reaches the wait itself.
    t.abort();
    co_return co_await t.join();
  }(task, started));
  ASSERT_EQ(joined.status, JoinStatus::Completed);
  EXPECT_EQ(joined.value, std::optional<bool>(false));
  EXPECT_EQ(blocked->waiting(), 0u);
  blocked->unblock();
  EXPECT_TRUE(blocked->settled());
}

TEST_P(UnblockableWait, UnblockGrantsTheWaitWithinItsTimeout) {
  auto blocked = GetParam().make(rt_.executor());
  const bool queued = GetParam().queued;
  auto outcome = testing::run_async(rt_, [](Blocked& b, bool queued) -> awaitable<std::optional<bool>> {
    co_await b.prepare();
    auto task = spawn(co_await boost::asio::this_coro::executor, with_timeout(testing::kHangGuard, b.wait()));
    if (queued) co_await testing::eventually([&] { return b.waiting() == 1; });
    b.unblock();
    auto r = co_await task.join();
    co_return r.value ? *r.value : std::nullopt;
  }(*blocked, queued));
  EXPECT_EQ(outcome, std::optional<bool>(true));
}

// A grant and a cancellation in the same instant: the waiter has been handed
// the lock but has not resumed yet when its cancellation arrives. It must get
// nothing and the grant must go back. One thread makes the order exact.
TEST_P(QueuedWait, GrantRacingCancelIsGivenBack) {
  boost::asio::io_context io;
  auto blocked = GetParam().make(io.get_executor());
  boost::asio::cancellation_signal signal;
  std::optional<bool> result;
  boost::asio::co_spawn(io, blocked->wait(),
                        boost::asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e, bool granted) {
                          ASSERT_FALSE(e);
                          result = granted;
                        }));
  while (blocked->waiting() == 0) ASSERT_GT(io.run_one(), 0u);

  // Inside the io_context the cancellation is delivered at once, while the
  // grant's completion is still queued behind this handler.
  boost::asio::post(io, [&] {
    blocked->unblock();                                     // grants the queued waiter
    signal.emit(boost::asio::cancellation_type::terminal);  // before it resumes
  });
  io.run();

  EXPECT_EQ(result, std::optional<bool>(false));
  EXPECT_EQ(blocked->waiting(), 0u);
  EXPECT_TRUE(blocked->settled());
}

auto case_name = [](const auto& info) { return std::string(info.param.name); };
INSTANTIATE_TEST_SUITE_P(Kit, WaitCancellation, ::testing::ValuesIn(kCases), case_name);
INSTANTIATE_TEST_SUITE_P(Kit, UnblockableWait, ::testing::ValuesIn(cases_where(&WaitCase::unblockable)), case_name);
INSTANTIATE_TEST_SUITE_P(Kit, QueuedWait, ::testing::ValuesIn(cases_where(&WaitCase::queued)), case_name);

}  // namespace
}  // namespace zorvane::runtime
