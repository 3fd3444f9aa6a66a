// BlockingPool: the threads that run work which would block a runtime
// thread (file work, archive unpacking, a blocking connect, a reap), made
// when work comes and ended when none has come for a while.
//
//   boost::asio::post(runtime::blocking_pool(), [path] { remove_tree(path); });
//   auto text = co_await runtime::run_blocking(read_it);   // run_blocking.h, the usual way
//
// A job submitted while every thread is busy starts a new thread, up to
// max_threads; beyond that it waits in the queue for the first thread that
// is free. So a burst of blocking work (the downloads and unpackings of a
// start) gets a thread each and never waits behind one another, and a
// runaway burst cannot make threads without end. A thread that has found no
// job for idle_time ends: the process-wide pool's idle time outlasts the
// gaps between the passes of an agent at rest (each reads the system on the
// pool once), so such an agent keeps one thread instead of making one at
// every pass, and one that does nothing for half a minute keeps none.
//
// Jobs never wait for one another here: a job that waited for a job queued
// behind it could wait for ever once max_threads are all busy.
//
// The pool is an execution context, so asio::post and run_blocking take it
// like asio's own thread_pool. Its destructor drops the jobs not yet started
// and waits for those running (the process-wide one's runs at exit).
// Every thread is joined once it ends (by the next thread that ends, by
// end_threads or by the destructor), so that waiting for the pool waits
// until its threads are gone, their thread-local state released.
// Thread-safe throughout.
#pragma once

#include <boost/asio/execution.hpp>
#include <boost/asio/execution_context.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>

namespace zorvane::runtime {

class BlockingPool : public boost::asio::execution_context {
 public:
  // The process-wide pool's bounds.
  static constexpr std::size_t kMaxThreads = 64;
  static constexpr std::chrono::seconds kIdleTime{30};

  explicit BlockingPool(std::size_t max_threads = kMaxThreads, std::chrono::milliseconds idle_time = kIdleTime);
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  class executor_type;
  executor_type get_executor() noexcept;

  // Runs `fn` on a thread of the pool; see the class comment.
  template <class Fn>
  void submit(Fn&& fn) {
    push(std::make_unique<JobOf<std::decay_t<Fn>>>(std::forward<Fn>(fn)));
  }

  // Threads alive now, and of those the ones waiting for a job.
  std::size_t threads() const;
  std::size_t idle_threads() const;

  // Has every thread end once the queue is empty (a busy one after its job)
  // and returns when all of them are gone: joined, so what a library keeps
  // per thread (the TLS library's error queue and random generators, freed
  // when a thread ends) has been released. For a program's end, before its
  // exit handlers run: the TLS library's own handler at exit would cut that
  // release off and leave the state of threads still alive behind. Jobs
  // submitted meanwhile still run; the pool makes threads again afterwards.
  void end_threads();

 private:
  struct Job {
    virtual ~Job() = default;
    virtual void run() = 0;
    std::unique_ptr<Job> next;
  };
  template <class Fn>
  struct JobOf final : Job {
    explicit JobOf(Fn f) : fn(std::move(f)) {}
    void run() override { fn(); }
    Fn fn;
  };

  using Handles = std::list<std::thread>;

  void push(std::unique_ptr<Job> job);
  void work(Handles::iterator self);
  // The handles of the threads that ended, taken out under mu_.
  Handles take_ended();

  const std::size_t max_threads_;
  const std::chrono::milliseconds idle_time_;
  mutable std::mutex mu_;
  std::condition_variable wake_;      // a job came, or the pool ends
  std::condition_variable all_gone_;  // the last thread ended
  std::unique_ptr<Job> head_;
  Job* tail_ = nullptr;
  std::size_t queued_ = 0;   // jobs in the queue
  std::size_t threads_ = 0;  // alive
  std::size_t idle_ = 0;     // waiting for a job
  bool ending_ = false;
  std::size_t ending_threads_ = 0;  // end_threads calls waiting
  Handles running_;  // one per thread alive; a thread moves its own to ended_ as it ends
  Handles ended_;    // to be joined
};

// Submits to its pool; never runs a job on the calling thread.
class BlockingPool::executor_type {
 public:
  explicit executor_type(BlockingPool& pool) noexcept : pool_(&pool) {}

  template <class Fn>
  void execute(Fn&& fn) const {
    pool_->submit(std::forward<Fn>(fn));
  }

  BlockingPool& query(boost::asio::execution::context_t) const noexcept { return *pool_; }
  static constexpr boost::asio::execution::blocking_t::never_t query(boost::asio::execution::blocking_t) noexcept {
    return {};
  }
  executor_type require(boost::asio::execution::blocking_t::never_t) const noexcept { return *this; }

  bool operator==(const executor_type& other) const noexcept { return pool_ == other.pool_; }
  bool operator!=(const executor_type& other) const noexcept { return pool_ != other.pool_; }

 private:
  BlockingPool* pool_;
};

inline BlockingPool::executor_type BlockingPool::get_executor() noexcept { return executor_type(*this); }

}  // namespace zorvane::runtime
