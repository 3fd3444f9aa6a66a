// The controller's output copier (copy_output) from a new pipe into a log,
// on a thread of its own, as a service's output stream is copied: what a
// test writes with send() reaches the log as the service's output would.
// close() ends the stream and waits until the copier has finished; the
// destructor does the same when close() was not called.
//
//   testing::CopierThread copier(RotatingLog(dir / "stdout.log", {}));
//   copier.send("ready> ");
//   copier.close();
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <string>
#include <string_view>
#include <thread>

#include "zorvane/reconciler/output/rotating_log.h"

namespace zorvane::testing {

class CopierThread {
 public:
  // `first`: output read from the pipe before (copy_output's `first`).
  explicit CopierThread(reconciler::RotatingLog log, std::string first = {});
  ~CopierThread();
  CopierThread(const CopierThread&) = delete;
  CopierThread& operator=(const CopierThread&) = delete;

  // Writes the whole text into the pipe (a failed write fails the test).
  void send(std::string_view text);
  void close();

 private:
  int write_end_ = -1;
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread runner_;
};

}  // namespace zorvane::testing
