// Runs a decoder on a thread of its own, a few chunks ahead of its reader,
// so that decompressing an archive overlaps with writing what came out of
// it (the way a decompressor in a pipe runs beside its reader).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "zorvane/archive/decoder.h"
#include "zorvane/result.h"

namespace zorvane::archive {

class DecodeAhead {
 public:
  // Decodes `decoder` (which must outlive this object, and is used by no one
  // else meanwhile) into `depth` chunks of `chunk_size` bytes. When no thread
  // can be started, next() decodes on the caller's thread instead.
  DecodeAhead(Decoder& decoder, size_t chunk_size, size_t depth);
  // Stops the thread (it finishes at most the chunk it is decoding) and joins it.
  ~DecodeAhead();
  DecodeAhead(const DecodeAhead&) = delete;
  DecodeAhead& operator=(const DecodeAhead&) = delete;

  // The decoder's next output, in order: a chunk that stays valid until the
  // next call, empty at the end of the stream, or the decoder's error (after
  // every byte that came out before it). Nothing is read after an end or an
  // error.
  Result<std::span<const uint8_t>> next();

 private:
  struct Slot {
    std::unique_ptr<uint8_t[]> data;
    size_t size = 0;
    std::optional<ZorvaneError> error;
  };
  // Decodes one chunk into slot; false once the stream has ended or failed.
  bool fill(Slot& slot);
  void produce();

  Decoder& decoder_;
  const size_t chunk_size_;
  std::vector<Slot> slots_;
  std::mutex mutex_;
  std::condition_variable filled_cv_;
  std::condition_variable freed_cv_;
  uint64_t produced_ = 0;  // slots filled so far
  uint64_t taken_ = 0;     // slots handed to the reader so far; the last one is still in use
  bool finished_ = false;  // the producer wrote its last slot (the end or an error)
  std::optional<ZorvaneError> failed_;  // the error handed out, given again by any later call
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace zorvane::archive
