// A decoder of Deflate64 ("enhanced deflate", zip method 9), which no system
// library offers. It differs from Deflate in three points only: a 64 KiB
// window, length code 285 meaning a base of 3 plus 16 extra bits (lengths up
// to 65538), and the distance codes 30 and 31 (distances up to 65536).
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "zorvane/archive/decoder.h"

namespace zorvane::archive {

class Deflate64Decoder : public Decoder {
 public:
  explicit Deflate64Decoder(RangeReader& input);
  Result<size_t> read(std::span<uint8_t> out) override;

 private:
  // A canonical Huffman code as one lookup table indexed by the next
  // `bits` input bits; each entry is symbol << 4 | code length (0: no code).
  struct Huffman {
    std::vector<uint16_t> table;
    unsigned bits = 0;
  };
  enum class State { Header, Stored, Codes, Done };

  static Result<void> build(Huffman& h, const uint8_t* lengths, size_t count);
  Result<void> refill();
  Result<uint32_t> bits(unsigned n);
  Result<unsigned> decode(const Huffman& h);
  Result<void> read_block_header();
  Result<void> read_dynamic_tables();
  void emit(uint8_t byte, uint8_t* out, size_t& n) {
    window_[window_pos_++ & kWindowMask] = byte;
    out[n++] = byte;
    ++total_out_;
  }

  static constexpr uint32_t kWindowMask = 0xFFFF;

  RangeReader& input_;
  std::span<const uint8_t> avail_;
  uint64_t bit_buffer_ = 0;
  unsigned bit_count_ = 0;

  State state_ = State::Header;
  bool last_block_ = false;
  uint32_t stored_left_ = 0;
  uint32_t copy_length_ = 0;
  uint32_t copy_distance_ = 0;
  Huffman litlen_, dist_;

  std::vector<uint8_t> window_;
  uint32_t window_pos_ = 0;
  uint64_t total_out_ = 0;
};

}  // namespace zorvane::archive
