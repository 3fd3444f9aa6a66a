/*
 * A producer thread and one reader share a ring of slots, addressed by the running counts
 * produced_ and taken_ under one mutex. fill() decodes outside the lock, so neither side holds up
 * the other unless the ring is full or empty. Without a thread, next() calls fill() itself on slot
 * 0.
 */
#include "zorvane/archive/decode_ahead.h"

#include <algorithm>
#include <system_error>

namespace zorvane::archive {

// The reader holds one slot, so at least two are needed: with one, the producer's test would be 0
// < 0 and it would never start.
DecodeAhead::DecodeAhead(Decoder& decoder, size_t chunk_size, size_t depth)
    : decoder_(decoder), chunk_size_(chunk_size), slots_(std::max<size_t>(depth, 2)) {
  for (Slot& s : slots_) s.data.reset(new uint8_t[chunk_size_]);
  try {
    thread_ = std::thread([this] { produce(); });
  } catch (const std::system_error&) {
    // No thread to be had: next() decodes inline.
  }
}

DecodeAhead::~DecodeAhead() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  freed_cv_.notify_all();
  thread_.join();
}

bool DecodeAhead::fill(Slot& slot) {
  Result<size_t> n = decoder_.read({slot.data.get(), chunk_size_});
  if (!n) {
    slot.size = 0;
    slot.error = std::move(n).error();
    return false;
  }
  slot.size = n.value();
  slot.error.reset();
  return slot.size > 0;
}

void DecodeAhead::produce() {
  for (;;) {
    Slot* slot;
    {
      std::unique_lock lock(mutex_);
      // The reader still uses the slot it took last, so at most size - 1 are ahead.
      freed_cv_.wait(lock, [&] { return stop_ || produced_ - taken_ < slots_.size() - 1; });
      if (stop_) return;
      slot = &slots_[produced_ % slots_.size()];
    }
    const bool more = fill(*slot);
    {
      std::lock_guard lock(mutex_);
      // Both change under one lock, so next() cannot see the end before the last slot is counted.
      ++produced_;
      finished_ = !more;
    }
    filled_cv_.notify_one();
    if (!more) return;
  }
}

Result<std::span<const uint8_t>> DecodeAhead::next() {
  if (failed_) return *failed_;
  Slot* slot;
  if (!thread_.joinable()) {
    if (finished_) return std::span<const uint8_t>();
    slot = &slots_[0];
    finished_ = !fill(*slot);
  } else {
    std::unique_lock lock(mutex_);
    // Reached when asked again after the end; the wait below would then never finish.
    if (finished_ && taken_ == produced_) return std::span<const uint8_t>();
    filled_cv_.wait(lock, [&] { return taken_ < produced_; });
    slot = &slots_[taken_ % slots_.size()];
    ++taken_;  // frees the slot taken before, which the producer may now refill
    lock.unlock();
    freed_cv_.notify_one();
  }
  if (slot->error) {
    failed_ = slot->error;
    return *failed_;
  }
  return std::span<const uint8_t>(slot->data.get(), slot->size);
}

}  // namespace zorvane::archive
