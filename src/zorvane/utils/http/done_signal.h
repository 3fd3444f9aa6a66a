// Internal to the HTTP server: a one-shot "it has ended" signal that
// coroutines and plain threads can wait for.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>

namespace zorvane::http::detail {

class DoneSignal {
 public:
  DoneSignal();
  ~DoneSignal();
  DoneSignal(const DoneSignal&) = delete;
  DoneSignal& operator=(const DoneSignal&) = delete;

  // Idempotent; resumes every waiter.
  void set();
  bool is_set() const;
  // Returns once set; also returns early when the awaiting coroutine is
  // cancelled through its cancellation slot (check is_set()).
  boost::asio::awaitable<void> wait();
  // Blocks the calling thread; true when set within the time.
  bool wait_for(std::chrono::milliseconds timeout);

  struct State;  // shared with the waits in flight

 private:
  std::shared_ptr<State> state_;
};

}  // namespace zorvane::http::detail
