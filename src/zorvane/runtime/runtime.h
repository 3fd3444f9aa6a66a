// Runtime: one io_context run by N threads, on which every coroutine of the
// system runs, beside N connection loops for the network servers'
// connections; and the process-wide blocking pool for work that would block
// a thread. N is a setting (the agent's --threads) with a small default,
// kDefaultThreads, whatever the machine's cores: the system's work is
// mostly waiting, and threads that wait for each other's work cost more
// than they serve.
//
//   runtime::Runtime rt;                     // not running yet; rt(4) for four threads
//   rt.start();
//   auto task = runtime::spawn(rt, serve()); // task_handle.h
//   int code = rt.block_on(main_loop());     // from a thread outside the runtime
//   rt.stop();
//   rt.join();                               // also done by the destructor
//
// The io_context is multi-threaded: handlers of one coroutine may run on any
// of its threads. spawn() gives every task its own strand so that a task and
// the cancellation delivered to it never run at the same time; code that
// co_spawns by itself should do the same (boost::asio::make_strand).
//
// Compiler caveat (g++ 12, checked): an aggregate temporary created inside a
// full expression that contains co_await is destroyed twice. Lambdas are such
// aggregates, and so is `Options{...}`. Harmless when every member is
// trivially destructible (captures by reference, plain ints and pointers);
// a use-after-free otherwise. Bind such a value to a name first:
//
//   co_await run_blocking([path] { return load(path); });   // WRONG: path destroyed twice
//   auto load_it = [path] { return load(path); };
//   co_await run_blocking(load_it);                          // right
//
// Lifetime: task handles, tokens and primitives that coroutines of this
// runtime wait on must be destroyed before the Runtime; a blocking job still
// running after its runtime is gone must not be awaited by anyone any more
// (cancel such waits first, e.g. by ending the tasks).
//
// Connection loops: beside the shared io_context, the runtime keeps one
// single-threaded io_context per thread for network connections, each run
// by a thread of its own and made on first use (connection_executors()). A
// connection placed on a loop has every event and handler on that one
// thread: its socket's readiness comes from the loop's own epoll, no other
// thread takes it, and nothing is handed between threads per request, which
// is what a busy keep-alive connection pays for on the shared io_context.
// Work on a loop is serialized, as on a strand. It still awaits objects of
// the shared io_context freely: completions go to the awaiting coroutine's
// executor. A loop is busy for as long as a handler runs, so work that
// computes for long belongs on the blocking pool.
//
// The output loop: one more single-threaded io_context (output_executor(),
// made on first use), for the copiers of the services' output. A service
// writes a line when it likes, so a copier on an ordinary loop cost a
// wake-up of its thread for every line (500 services writing a line a
// second: 500 wake-ups, each an epoll_wait and a context switch, most of
// the agent's idle CPU). This loop runs the first handler that is ready at
// once, then pauses for kOutputPace and runs everything that became ready
// meanwhile in one go: a line waits at most that long, and the lines of all
// services cost the thread two wake-ups per round. While handlers keep
// becoming ready (a service flooding its output), it runs them without
// pausing again.
//
// blocking_pool() (blocking_pool.h) is made on first use, keeps a thread
// only while it has work (up to BlockingPool::kMaxThreads at once) and
// lives until the process exits; run_blocking (run_blocking.h) uses it by
// default.
//
// Threads are named for ps and /proc: "zorvane-rt" (the shared io_context),
// "zorvane-conn" (a connection loop), "zorvane-output" (the output loop),
// "zorvane-block" (the blocking pool).
//
// Creating a Runtime or the blocking pool limits glibc to two malloc arenas
// shared by all threads (unless MALLOC_ARENA_MAX is set), so that idle threads
// do not each keep an arena of memory resident.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <cassert>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

#include "zorvane/runtime/awaitable_traits.h"
#include "zorvane/runtime/blocking_pool.h"

namespace zorvane::runtime {

// The threads of a runtime built without a count.
inline constexpr std::size_t kDefaultThreads = 2;

// How long the output loop lets ready work gather before it runs it.
inline constexpr std::chrono::milliseconds kOutputPace{20};

namespace detail {
// Names the calling thread (at most 15 characters show).
void name_this_thread(const char* name);

// An io_context whose pending work can be dropped before it is destroyed.
// Work pending on one of the runtime's contexts may own objects of another
// (a connection's socket in a coroutine that waits on a timer of the shared
// context), so the runtime drops the pending work of all of them before it
// destroys any.
class Context : public boost::asio::io_context {
 public:
  using io_context::io_context;
  void drop_pending_work() { shutdown(); }
};
}  // namespace detail

class Runtime {
 public:
  // threads == 0 picks default_threads().
  explicit Runtime(std::size_t threads = 0);
  // Stops and joins.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Starts the threads; later calls do nothing. Thread-safe, like stop() and join().
  void start();
  // Makes every thread leave the io_context as soon as it finishes its current
  // handler; pending work is dropped when the Runtime is destroyed. Final: a
  // stopped runtime does not start again.
  void stop();
  // Waits for the threads to end (after stop()).
  void join();

  boost::asio::any_io_executor executor() { return io_.get_executor(); }
  boost::asio::io_context& context() { return io_; }
  std::size_t threads() const { return threads_; }
  // The executors of the connection loops, as many as threads(); the loops
  // are made, and started with the runtime, on the first call. Thread-safe.
  std::vector<boost::asio::any_io_executor> connection_executors();
  // The executor of the output loop (see above), made and started with the
  // runtime on the first call. Thread-safe.
  boost::asio::any_io_executor output_executor();
  // True on one of this runtime's threads.
  bool running_in_this_thread() { return io_.get_executor().running_in_this_thread(); }

  // Runs a coroutine on its own strand and waits for its result; rethrows an
  // exception escaping it. Starts the runtime if needed. Must not be called
  // from one of the runtime's own threads (it would wait for itself).
  template <class T>
  T block_on(boost::asio::awaitable<T> task) {
    assert(!running_in_this_thread());
    start();
    auto strand = boost::asio::make_strand(io_.get_executor());
    if constexpr (std::is_void_v<T>) {
      boost::asio::co_spawn(strand, std::move(task), boost::asio::use_future).get();
    } else {
      return *boost::asio::co_spawn(strand, detail::wrap_optional(std::move(task)), boost::asio::use_future).get();
    }
  }

  // kDefaultThreads.
  static std::size_t default_threads();

 private:
  struct Loop;
  void make_loops();

  std::size_t threads_;
  detail::Context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::mutex mu_;  // guards pool_ and started_
  std::vector<std::thread> pool_;
  bool started_ = false;

  std::mutex loops_mu_;  // guards loops_ while they are made, and the two flags
  std::vector<std::unique_ptr<Loop>> loops_;
  std::unique_ptr<Loop> output_;
  std::atomic<bool> loops_made_{false};
  bool loops_started_ = false;
  bool loops_stopped_ = false;
};

// The runtime whose shared io_context or connection loop `executor` (or the
// executor beneath its strand) belongs to; nullptr for any other executor.
Runtime* runtime_of(const boost::asio::any_io_executor& executor);

// The process-wide blocking pool.
BlockingPool& blocking_pool();

}  // namespace zorvane::runtime
