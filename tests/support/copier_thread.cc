/*
 * Joins a blocking writer on the test's thread to a coroutine that reads the other end of a pipe
 * on runner_. Closing the write end gives the copier its end of file, its completion drops the
 * work guard, and io_.run() can then return so that the join ends.
 */
#include "support/copier_thread.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <exception>

#include "zorvane/reconciler/output/output_copier.h"

namespace zorvane::testing {

CopierThread::CopierThread(reconciler::RotatingLog log, std::string first) : work_(boost::asio::make_work_guard(io_)) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2 failed";
    return;
  }
  write_end_ = fds[1];
  boost::asio::posix::stream_descriptor reader(io_, fds[0]);
  boost::asio::co_spawn(io_, reconciler::copy_output(std::move(reader), std::move(log), "stdout", std::move(first)),
                        [this](std::exception_ptr) { work_.reset(); });
  runner_ = std::thread([this] { io_.run(); });
}

CopierThread::~CopierThread() { close(); }

void CopierThread::send(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(write_end_, text.data(), text.size());
    if (n <= 0) {
      ADD_FAILURE() << "write to the copier's pipe failed";
      return;
    }
    // A write may take only part of the text; the rest goes round again.
    text.remove_prefix(static_cast<size_t>(n));
  }
}

void CopierThread::close() {
  if (write_end_ >= 0) ::close(write_end_);
  // Lets the destructor run close() again harmlessly.
  write_end_ = -1;
  if (runner_.joinable()) runner_.join();
}

}  // namespace zorvane::testing
