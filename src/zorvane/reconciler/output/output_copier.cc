#include "zorvane/reconciler/output/output_copier.h"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "zorvane/log/log.h"
#include "zorvane/reconciler/output/log_targets.h"
#include "zorvane/runtime/run_blocking.h"
#include "zorvane/runtime/with_timeout.h"
#include "zorvane/text.h"

namespace zorvane::reconciler {
namespace asio = boost::asio;

namespace {

constexpr size_t kBatchBytes = 64 * 1024;

// Removes the carriage return of every "\r\n" (one, however many precede).
std::string strip_cr_before_lf(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out.push_back(text[i]);
  }
  return out;
}

bool all_ascii(std::string_view text) {
  uint64_t seen = 0;
  size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    uint64_t word;
    std::memcpy(&word, text.data() + i, 8);
    seen |= word;
  }
  for (; i < text.size(); ++i) seen |= static_cast<uint8_t>(text[i]);
  return (seen & 0x8080808080808080ull) == 0;
}

// Appends the text of complete lines (or of a piece of one) in the log's form.
void append_text(std::string_view text, std::string& out) {
  std::string stripped;
  if (text.find('\r') != std::string_view::npos) {
    stripped = strip_cr_before_lf(text);
    text = stripped;
  }
  // Most output is valid already and is copied as it is.
  if (all_ascii(text) || is_valid_utf8(text)) {
    out.append(text);
  } else {
    out += lossy_utf8(text);
  }
}

// How many bytes at the end must wait for more input: a carriage return that
// a line feed may follow, or a multi-byte character not yet complete. A split
// just before a byte that is not a continuation byte never changes how the
// bytes decode, so this is all that has to be held.
size_t tail_to_hold(std::string_view s) {
  if (s.empty()) return 0;
  if (s.back() == '\r') return 1;
  for (size_t k = 1; k <= 3 && k <= s.size(); ++k) {
    const auto b = static_cast<uint8_t>(s[s.size() - k]);
    if ((b & 0xC0) == 0x80) continue;
    const size_t length = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    return length > k ? k : 0;
  }
  return 0;
}

// The one place where log bytes reach the file. A plain append (the file
// open, no rotation due) is written here: it is a copy into the page cache,
// cheaper than the two thread wake-ups of a trip to the blocking pool, which
// a service logging a line a second would pay for every line. Opening a file
// again and rotating (renames, a directory listing, unlinks) go to the pool.
asio::awaitable<Result<void>> write_log(RotatingLog& log, std::string_view bytes) {
  if (log.appends_in_place(bytes.size())) co_return log.write(bytes);
  auto write = [&log, bytes] { return log.write(bytes); };
  co_return co_await runtime::run_blocking(write);
}

// Writes `out` (when it holds anything) and tells `drops` how it went.
asio::awaitable<void> write_accounted(RotatingLog& log, DropReport& drops, const std::string& out) {
  if (out.empty()) co_return;
  const uint64_t dropped_before = log.dropped();
  const Result<void> written = co_await write_log(log, out);
  drops.after_write(log, written, dropped_before);
}

// Until the pipe has something to read (or has ended, or failed).
asio::awaitable<void> readable(asio::posix::stream_descriptor& pipe) {
  auto [ec] = co_await pipe.async_wait(asio::posix::descriptor_base::wait_read, asio::as_tuple(asio::use_awaitable));
  (void)ec;  // the read that follows meets the same error
}

}  // namespace

void LineAssembler::feed(std::string_view chunk, std::string& out) {
  const size_t last_lf = chunk.rfind('\n');
  if (last_lf != std::string_view::npos) {
    // The held start of a line ends at the chunk's first line feed; the
    // chunk's other complete lines go out without being copied into `held_`.
    // Line feeds are ASCII, so lines decode the same together as one by one.
    const size_t first_lf = chunk.find('\n');
    held_.append(chunk.substr(0, first_lf + 1));
    append_text(held_, out);
    held_.clear();
    append_text(chunk.substr(first_lf + 1, last_lf - first_lf), out);
    chunk.remove_prefix(last_lf + 1);
    line_started_ = false;
  }
  held_.append(chunk);
  if (held_.size() >= max_held_) hand_out_held(out);
}

bool LineAssembler::holds_partial() const { return held_.size() > tail_to_hold(held_); }

void LineAssembler::flush_partial(std::string& out) {
  if (holds_partial()) hand_out_held(out);
}

void LineAssembler::hand_out_held(std::string& out) {
  const size_t keep = tail_to_hold(held_);
  append_text(std::string_view(held_).substr(0, held_.size() - keep), out);
  held_.erase(0, held_.size() - keep);
  line_started_ = true;
}

void LineAssembler::finish(std::string& out) {
  if (held_.empty() && !line_started_) return;
  append_text(held_, out);
  out.push_back('\n');
  held_.clear();
  line_started_ = false;
}

void DropReport::after_write(const RotatingLog& log, const Result<void>& written, uint64_t dropped_before) {
  const uint64_t lost = log.dropped() - dropped_before;
  if (lost == 0) {
    if (dropping_) {
      log::info(kOutputTarget, fmt::format("Writing to {} log again; {} bytes of output were dropped", stream_, dropped_));
      dropping_ = false;
      dropped_ = 0;
    }
    return;
  }
  if (!dropping_) {
    const std::string error = written ? "cannot open " + display_path(log.path()) + ": " + log.open_error().message()
                                      : written.error().message();
    log::warn(kOutputTarget, "Failed to write to " + stream_ + " log: " + error);
    dropping_ = true;
  }
  dropped_ += lost;
}

void DropReport::at_end() {
  if (dropping_) log::info(kOutputTarget, fmt::format("{} bytes of {} output were dropped", dropped_, stream_));
  dropping_ = false;
  dropped_ = 0;
}

// The read buffer of the thread a copier runs on. A copier waits with a
// small buffer of its own, enough for the lines most services write, and
// reads what follows a full one into its thread's buffer before it waits
// again: the copiers of every service share their threads' 8 KiB instead of
// each keeping that much in its frame.
std::array<char, 8192>& thread_read_buffer() {
  thread_local std::array<char, 8192> buffer;
  return buffer;
}

asio::awaitable<void> copy_output(asio::posix::stream_descriptor pipe, RotatingLog log, std::string stream,
                                  std::string first) {
  std::array<char, 512> waiting;
  LineAssembler lines;
  DropReport drops(stream);
  std::string out;
  std::string held;
  lines.feed(first, held);
  boost::system::error_code ignored;
  pipe.non_blocking(true, ignored);
  for (;;) {
    // The start of a line that no line feed has ended yet (a prompt) waits
    // only until the service has been quiet for a moment.
    if (lines.holds_partial()) {
      const bool woke = co_await runtime::with_timeout(kPartialLineQuiet, readable(pipe));
      if (!woke) {
        out = std::exchange(held, {});
        lines.flush_partial(out);
        co_await write_accounted(log, drops, out);
        continue;
      }
    }
    auto [ec, n] = co_await pipe.async_read_some(asio::buffer(waiting), asio::as_tuple(asio::use_awaitable));
    out = std::exchange(held, {});
    lines.feed(std::string_view(waiting.data(), n), out);
    // While output keeps coming, what is already in the pipe joins this write,
    // so a flooding service costs one write per batch. A read that did not
    // fill the buffer emptied the pipe: asking again would only hear EAGAIN.
    bool more_waiting = n == waiting.size();
    std::array<char, 8192>& buffer = thread_read_buffer();
    while (!ec && more_waiting && out.size() < kBatchBytes) {
      boost::system::error_code more_ec;
      const size_t more = pipe.read_some(asio::buffer(buffer), more_ec);
      lines.feed(std::string_view(buffer.data(), more), out);
      more_waiting = more == buffer.size();
      if (more_ec == asio::error::would_block || more_ec == asio::error::try_again) break;
      if (more_ec) ec = more_ec;
    }
    if (ec) lines.finish(out);
    co_await write_accounted(log, drops, out);
    if (ec) {
      drops.at_end();
      co_return;
    }
  }
}

}  // namespace zorvane::reconciler
