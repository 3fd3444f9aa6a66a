// Copies one output stream of a binary service into its rotating log: each
// line as UTF-8 text followed by a line feed.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <string>
#include <string_view>

#include "zorvane/reconciler/controller/rotating_log.h"

namespace zorvane::reconciler {

// Turns raw output bytes into the log's line form: a line ends at a line
// feed, which (with a carriage return just before it) is replaced by one
// line feed; bytes that are not valid UTF-8 become U+FFFD. Lines are handed
// out whole where they are short; a line longer than `max_held` is handed out
// in pieces, never splitting a multi-byte character or a "\r\n".
class LineAssembler {
 public:
  explicit LineAssembler(size_t max_held = 8192) : max_held_(max_held) {}

  // Appends to `out` what `chunk` completes.
  void feed(std::string_view chunk, std::string& out);
  // End of the stream: an unfinished last line still counts as a line.
  void finish(std::string& out);

 private:
  size_t max_held_;
  std::string held_;
  bool line_started_ = false;  // part of the current line was handed out already
};

// Reads the pipe through an 8 KiB buffer until its end and writes the lines
// to the log on the blocking pool, what the pipe already holds (up to 64 KiB)
// joining one write. It never stops early: invalid UTF-8 is replaced, and after a
// failed write it goes on reading (and trying to write) so the service never
// blocks on a full pipe; the first failure is logged as
// "Failed to write to {stream} log: {error}". `stream` is "stdout" or "stderr".
// Ends at the end of the stream or a read error, closing the pipe and the log.
boost::asio::awaitable<void> copy_output(boost::asio::posix::stream_descriptor pipe, RotatingLog log,
                                         std::string stream);

}  // namespace zorvane::reconciler
