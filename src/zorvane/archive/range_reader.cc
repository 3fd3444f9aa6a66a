/*
 * Retrying file reads with pread, which takes its offset as an argument and so leaves the
 * descriptor's own position alone. RangeReader lends out its buffer through available(), which
 * yields new bytes only after consume() has used up the old ones; read_exact() is built from those
 * two.
 */
#include "zorvane/archive/range_reader.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>

namespace zorvane::archive {

std::string errno_text(int error) { return ::strerror(error); }

Result<void> pread_exact(int fd, uint64_t offset, std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    // A short read is normal, so the loop resumes at done: 100 bytes wanted and 60 read leaves 40
    // to fetch at offset + 60.
    const ssize_t n = ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failure("read failed: " + errno_text(errno));
    if (n == 0) return failure("unexpected end of archive file");
    done += static_cast<size_t>(n);
  }
  return ok();
}

RangeReader::RangeReader(int fd, uint64_t offset, uint64_t length, size_t buffer_size)
    : fd_(fd),
      next_(offset),
      end_(offset + length),
      size_(length),
      capacity_(static_cast<size_t>(std::max<uint64_t>(1, std::min<uint64_t>(buffer_size, length)))),
      buffer_(new uint8_t[capacity_]) {}

Result<std::span<const uint8_t>> RangeReader::available() {
  if (pos_ == filled_ && next_ < end_) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(capacity_, end_ - next_));
    ssize_t n;
    do {
      n = ::pread(fd_, buffer_.get(), want, static_cast<off_t>(next_));
    } while (n < 0 && errno == EINTR);
    if (n < 0) return failure("read failed: " + errno_text(errno));
    if (n == 0) return failure("unexpected end of archive file");
    // State changes only after a successful read, so a failed one leaves remaining() right. The
    // refill overwrites any span returned earlier.
    pos_ = 0;
    filled_ = static_cast<size_t>(n);
    next_ += static_cast<uint64_t>(n);
  }
  return std::span<const uint8_t>(buffer_.get() + pos_, filled_ - pos_);
}

Result<void> RangeReader::read_exact(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    ZORVANE_TRY_ASSIGN(std::span<const uint8_t> in, available());
    // Without this check an exhausted range would loop forever, since n would stay 0.
    if (in.empty()) return failure("unexpected end of data");
    const size_t n = std::min(in.size(), out.size() - done);
    std::copy_n(in.data(), n, out.data() + done);
    consume(n);
    done += n;
  }
  return ok();
}

}  // namespace zorvane::archive
