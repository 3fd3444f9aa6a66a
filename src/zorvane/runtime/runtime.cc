#include "zorvane/runtime/runtime.h"

#include <cstdlib>
#include <thread>

#if defined(__GLIBC__)
#include <malloc.h>
#include <pthread.h>
#endif

#include <boost/asio/detail/reactor.hpp>

#include "zorvane/runtime/one_shot.h"

namespace zorvane::runtime {

namespace {

// glibc gives each thread that allocates a malloc arena of its own (up to
// eight per core), and every arena keeps the memory freed into it. The
// runtime's few threads share two: a dozen arenas held 100-300 KB resident
// each for nothing, while two serve two busy threads without contention.
// An operator's MALLOC_ARENA_MAX wins. Applied before the first thread
// starts, since glibc fixes the arena limit once it creates more arenas than
// its start-up threshold.
void share_malloc_arenas() {
#if defined(__GLIBC__)
  static const bool applied = [] {
    if (std::getenv("MALLOC_ARENA_MAX") != nullptr) return false;
    return mallopt(M_ARENA_MAX, 2) == 1;
  }();
  (void)applied;
#endif
}

// Rounds of dropping pending work when a runtime is destroyed.
constexpr int kDropRounds = 4;

// Tells runtime_of() which runtime an io_context belongs to.
class RuntimeKey final : public boost::asio::execution_context::service {
 public:
  static inline boost::asio::execution_context::id id;
  explicit RuntimeKey(boost::asio::execution_context& context) : service(context) {}
  void shutdown() override {}
  // Set once, while the runtime is made, before any other thread sees it.
  Runtime* runtime = nullptr;
};

}  // namespace

void detail::name_this_thread(const char* name) {
#if defined(__GLIBC__)
  (void)::pthread_setname_np(::pthread_self(), name);
#else
  (void)name;
#endif
}

struct Runtime::Loop {
  // `paced`: the output loop, which lets work that arrives close together
  // gather before it runs it (output_executor()).
  explicit Loop(Runtime* owner, bool paced = false) : paced(paced), work(boost::asio::make_work_guard(io)) {
    boost::asio::use_service<RuntimeKey>(io).runtime = owner;
    // The loop's reactor (its epoll, wake-up and timer descriptors) is made
    // with the loop, not by the first socket a server hands to it: a loop
    // holds the same descriptors whether or not it has served yet.
    boost::asio::use_service<boost::asio::detail::reactor>(io);
  }
  void start() {
    thread = std::thread([this] {
      if (!paced) {
        detail::name_this_thread("zorvane-conn");
        io.run();
        return;
      }
      detail::name_this_thread("zorvane-output");
      // The first handler runs as soon as it is ready; what becomes ready
      // while the loop then pauses runs together, from one epoll_wait. Each
      // round costs the thread two wake-ups however many services wrote.
      while (io.run_one() != 0) {
        std::this_thread::sleep_for(kOutputPace);
        io.poll();
      }
    });
  }
  void stop() {
    work.reset();
    io.stop();
  }
  const bool paced;
  // One thread: the scheduler skips what only several threads need.
  detail::Context io{1};
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
  std::thread thread;
};

std::size_t Runtime::default_threads() { return kDefaultThreads; }

Runtime::Runtime(std::size_t threads)
    : threads_(threads == 0 ? default_threads() : threads),
      io_(static_cast<int>(threads_)),
      work_(boost::asio::make_work_guard(io_)) {
  share_malloc_arenas();
  boost::asio::use_service<RuntimeKey>(io_).runtime = this;
}

Runtime::~Runtime() {
  stop();
  join();
  // A pool thread that has just posted a completion here may still hold a
  // copy of its executor; the io_context's services must outlive it.
  while (detail::completions_in_flight().load(std::memory_order_acquire) != 0) std::this_thread::yield();
  // Dropping an operation that a coroutine waits on hands the destruction of
  // the coroutine's frame to the coroutine's own executor, which may belong
  // to a context already dropped (a task of the shared context waiting on a
  // loop), and what that frame owns may end waits of others in turn. Each
  // round drops what the one before handed on, while every context's
  // services are still there; the chains are short (a frame, the waits it
  // owned), and a round that finds nothing costs a pass over the services.
  for (int round = 0; round < kDropRounds; ++round) {
    io_.drop_pending_work();
    for (auto& loop : loops_) loop->io.drop_pending_work();
    if (output_) output_->io.drop_pending_work();
  }
}

void Runtime::start() {
  std::lock_guard lock(mu_);
  if (started_) return;
  started_ = true;
  pool_.reserve(threads_);
  for (std::size_t i = 0; i < threads_; ++i) {
    pool_.emplace_back([this] {
      detail::name_this_thread("zorvane-rt");
      io_.run();
    });
  }
  std::lock_guard loops_lock(loops_mu_);
  loops_started_ = true;
  if (loops_stopped_) return;
  for (auto& loop : loops_) loop->start();
  if (output_) output_->start();
}

void Runtime::stop() {
  work_.reset();
  io_.stop();
  std::lock_guard lock(loops_mu_);
  loops_stopped_ = true;
  for (auto& loop : loops_) loop->stop();
  if (output_) output_->stop();
}

void Runtime::join() {
  std::lock_guard lock(mu_);
  for (auto& t : pool_) {
    if (t.joinable()) t.join();
  }
  pool_.clear();
  std::vector<std::thread> loop_threads;
  {
    std::lock_guard loops_lock(loops_mu_);
    for (auto& loop : loops_) {
      if (loop->thread.joinable()) loop_threads.push_back(std::move(loop->thread));
    }
    if (output_ && output_->thread.joinable()) loop_threads.push_back(std::move(output_->thread));
  }
  for (auto& t : loop_threads) t.join();
}

void Runtime::make_loops() {
  std::lock_guard lock(loops_mu_);
  if (loops_made_.load(std::memory_order_relaxed)) return;
  loops_.reserve(threads_);
  for (std::size_t i = 0; i < threads_; ++i) {
    auto& loop = *loops_.emplace_back(std::make_unique<Loop>(this));
    if (loops_stopped_) {
      loop.stop();
    } else if (loops_started_) {
      loop.start();
    }
  }
  loops_made_.store(true, std::memory_order_release);
}

std::vector<boost::asio::any_io_executor> Runtime::connection_executors() {
  if (!loops_made_.load(std::memory_order_acquire)) make_loops();
  std::vector<boost::asio::any_io_executor> executors;
  executors.reserve(loops_.size());
  for (const auto& loop : loops_) executors.push_back(loop->io.get_executor());
  return executors;
}

boost::asio::any_io_executor Runtime::output_executor() {
  std::lock_guard lock(loops_mu_);
  if (!output_) {
    output_ = std::make_unique<Loop>(this, /*paced=*/true);
    if (loops_stopped_) {
      output_->stop();
    } else if (loops_started_) {
      output_->start();
    }
  }
  return output_->io.get_executor();
}

Runtime* runtime_of(const boost::asio::any_io_executor& executor) {
  auto& context = boost::asio::query(executor, boost::asio::execution::context);
  if (!boost::asio::has_service<RuntimeKey>(context)) return nullptr;
  return boost::asio::use_service<RuntimeKey>(context).runtime;
}

BlockingPool& blocking_pool() {
  share_malloc_arenas();
  static BlockingPool pool;
  return pool;
}

}  // namespace zorvane::runtime
