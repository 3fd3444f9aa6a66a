// Reads a byte range of an open file strictly in order, through one buffer.
// Decoders pull their compressed input from here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <memory>

#include "zorvane/result.h"

namespace zorvane::archive {

// Failures below the extractor carry only a cause text; the extractor wraps
// it into the error the caller sees. This is the one place they are made.
inline ZorvaneError failure(std::string cause) { return ZorvaneError::binary(std::move(cause)); }

// The text of errno for a failed system call.
std::string errno_text(int error);

// Reads exactly out.size() bytes at offset; a short file is an error.
Result<void> pread_exact(int fd, uint64_t offset, std::span<uint8_t> out);

class RangeReader {
 public:
  // Reads [offset, offset + length) of fd, which stays owned by the caller,
  // through a buffer of buffer_size bytes, or of length bytes when the range
  // is shorter (a small zip entry needs no large buffer).
  RangeReader(int fd, uint64_t offset, uint64_t length, size_t buffer_size);

  // The buffered bytes not consumed yet, refilled when none are left. Empty
  // only at the end of the range.
  Result<std::span<const uint8_t>> available();
  // Marks n bytes of the last available() span as used.
  void consume(size_t n) { pos_ += n; }
  // Copies the next out.size() bytes into out; fewer left is an error.
  Result<void> read_exact(std::span<uint8_t> out);
  // The length of the whole range.
  uint64_t size() const { return size_; }
  // Bytes of the range not yet consumed.
  uint64_t remaining() const { return (end_ - next_) + (filled_ - pos_); }

 private:
  int fd_;
  uint64_t next_;  // file offset of the next read
  uint64_t end_;
  uint64_t size_;
  size_t capacity_;
  std::unique_ptr<uint8_t[]> buffer_;  // left uninitialised: every byte read is first written by pread
  size_t pos_ = 0;
  size_t filled_ = 0;
};

}  // namespace zorvane::archive
