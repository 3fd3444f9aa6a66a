// Copies one output stream of a binary service into its rotating log: each
// line as UTF-8 text followed by a line feed.
#pragma once

#include <chrono>
#include <cstdint>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <string>
#include <string_view>

#include "zorvane/reconciler/output/rotating_log.h"

namespace zorvane::reconciler {

// Turns raw output bytes into the log's line form: a line ends at a line
// feed, which (with a carriage return just before it) is replaced by one
// line feed; bytes that are not valid UTF-8 become U+FFFD. Lines are handed
// out whole where they are short; a line longer than `max_held` is handed out
// in pieces, never splitting a multi-byte character or a "\r\n". However the
// bytes are cut into pieces, the log's bytes are the same.
class LineAssembler {
 public:
  explicit LineAssembler(size_t max_held = 8192) : max_held_(max_held) {}

  // Appends to `out` what `chunk` completes.
  void feed(std::string_view chunk, std::string& out);
  // Whether the start of an unfinished line is held that flush_partial would
  // hand out (a held "\r" or an unfinished character alone is not).
  bool holds_partial() const;
  // Hands out the held start of the unfinished line (a prompt such as
  // "ready> " that no line feed follows), keeping only a trailing "\r" or an
  // unfinished character; the line goes on with what comes next.
  void flush_partial(std::string& out);
  // End of the stream: an unfinished last line still counts as a line.
  void finish(std::string& out);

 private:
  void hand_out_held(std::string& out);

  size_t max_held_;
  std::string held_;
  bool line_started_ = false;  // part of the current line was handed out already
};

// How long output must pause before the start of an unfinished line is
// written: a prompt that no line feed follows then reaches the log (and a
// log-pattern check) without holding up lines that arrive in pieces.
inline constexpr std::chrono::milliseconds kPartialLineQuiet{200};

// Reads the pipe through an 8 KiB buffer until its end and writes the lines
// to the log, what the pipe already holds (up to 64 KiB) joining one write,
// and the start of an unfinished line once the pipe stayed quiet for
// kPartialLineQuiet (LineAssembler::flush_partial): a
// plain append on the calling thread, a write that opens or rotates a file on
// the blocking pool (see RotatingLog::appends_in_place). It never stops early: invalid UTF-8 is replaced, and
// while writes fail (a full disk) it goes on reading, so the service never
// blocks on a full pipe, drops what it cannot write and writes again as soon
// as the log takes bytes. Each episode of failing writes is logged once at
// its start, at WARN: "Failed to write to {stream} log: {error}" (the error
// of the write, or "cannot open {path}: {error}" when no file could be
// opened); and once at its end, at INFO, with the count:
// "Writing to {stream} log again; {N} bytes of output were dropped", or, when
// the stream ends first, "{N} bytes of {stream} output were dropped".
// `stream` is "stdout" or "stderr"; `first` is output read from the pipe
// before (it goes first). Ends at the end of the stream or a read
// error, closing the pipe and the log.
// The copier's account of failing writes: one WARN when an episode begins,
// one INFO with the count of dropped bytes when it ends (see copy_output).
class DropReport {
 public:
  explicit DropReport(std::string stream) : stream_(std::move(stream)) {}
  // After each write to `log`: `dropped_before` is log.dropped() before it.
  void after_write(const RotatingLog& log, const Result<void>& written, uint64_t dropped_before);
  // The stream ended.
  void at_end();

 private:
  std::string stream_;
  bool dropping_ = false;
  uint64_t dropped_ = 0;
};

boost::asio::awaitable<void> copy_output(boost::asio::posix::stream_descriptor pipe, RotatingLog log,
                                         std::string stream, std::string first = {});

}  // namespace zorvane::reconciler
