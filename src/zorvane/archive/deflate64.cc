/*
 * Decodes a Deflate64 stream on demand and resumes wherever the previous read() stopped. read() is
 * a state machine that parses a block header, then passes on stored bytes or decodes symbols with
 * litlen_ and dist_ until the block ends. A match is only noted in copy_length_ and copy_distance_
 * and copied at the top of the loop, so it can span several calls. Input goes through a bit buffer
 * that refill() tops up and bits() and decode() drain, using the lookup tables made by build().
 */
#include "zorvane/archive/deflate64.h"

#include <algorithm>
#include <string>

namespace zorvane::archive {
namespace {

// Length symbols 257..285 and distance symbols 0..31.
constexpr uint16_t kLengthBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                      31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 3};
// The last symbol, 285, differs from plain deflate: base 3 with 16 extra bits gives lengths from 3
// to 65538 instead of a fixed 258.
constexpr uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                      2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 16};
constexpr uint32_t kDistanceBase[32] = {1,    2,    3,    4,    5,    7,     9,     13,    17,    25,   33,
                                        49,   65,   97,   129,  193,  257,   385,   513,   769,   1025, 1537,
                                        2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577, 32769, 49153};
// Symbols 30 and 31 are valid here, and the furthest distance is 49153 + 16383 = 65536.
constexpr uint8_t kDistanceExtra[32] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,  6,
                                        7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 14, 14};
// The order in which code-length code lengths are stored.
constexpr uint8_t kCodeLengthOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

constexpr unsigned kMaxBits = 15;

}  // namespace

Deflate64Decoder::Deflate64Decoder(RangeReader& input) : input_(input), window_(kWindowMask + 1) {}

// Makes a table of 2^h.bits entries, h.bits being the longest length, each holding the symbol
// above a four-bit length; 0 marks an unused pattern. Lengths 1, 2, 2 give the codes 0, 10 and 11.
// Symbol 0 fills indexes 0 and 2, symbol 1 (10, reversed 01) index 1 and symbol 2 index 3. Lengths
// must not exceed kMaxBits.
Result<void> Deflate64Decoder::build(Huffman& h, const uint8_t* lengths, size_t count) {
  unsigned per_length[kMaxBits + 1] = {};
  unsigned max_len = 0;
  for (size_t i = 0; i < count; ++i) {
    ++per_length[lengths[i]];
    max_len = std::max<unsigned>(max_len, lengths[i]);
  }
  // A code may be incomplete (unused bit patterns fail when met) but never
  // oversubscribed.
  int left = 1;
  for (unsigned len = 1; len <= kMaxBits; ++len) {
    // left is the number of codes still free at this length; three codes of length 1 would make it
    // 2 - 3 = -1.
    left = (left << 1) - static_cast<int>(per_length[len]);
    if (left < 0) return failure("invalid Deflate64 data: oversubscribed Huffman code");
  }
  // With no symbols in use the table still gets two zero entries, so a block without distance
  // codes builds and fails only if one is used.
  h.bits = std::max(1u, max_len);
  h.table.assign(size_t{1} << h.bits, 0);
  // Unused symbols were counted under length 0 and would shift the first code of every length.
  per_length[0] = 0;
  unsigned next[kMaxBits + 1] = {};
  for (unsigned len = 1, code = 0; len <= kMaxBits; ++len) {
    code = (code + per_length[len - 1]) << 1;
    next[len] = code;
  }
  for (size_t sym = 0; sym < count; ++sym) {
    const unsigned len = lengths[sym];
    if (len == 0) continue;
    const unsigned code = next[len]++;
    unsigned reversed = 0;  // input bits arrive least significant first
    for (unsigned b = 0; b < len; ++b) reversed |= ((code >> b) & 1u) << (len - 1 - b);
    const uint16_t entry = static_cast<uint16_t>(sym << 4 | len);
    for (size_t i = reversed; i < h.table.size(); i += size_t{1} << len) h.table[i] = entry;
  }
  return ok();
}

Result<void> Deflate64Decoder::refill() {
  // Up to 56 bits held, another whole byte still fits into the 64-bit buffer.
  while (bit_count_ <= 56) {
    if (avail_.empty()) {
      ZORVANE_TRY_ASSIGN(avail_, input_.available());
      if (avail_.empty()) return ok();  // the caller decides whether that is too early
    }
    bit_buffer_ |= uint64_t{avail_[0]} << bit_count_;
    bit_count_ += 8;
    avail_ = avail_.subspan(1);
    input_.consume(1);
  }
  return ok();
}

// Takes n bits, lowest first. n = 0 yields 0 without needing input, which symbols with no extra
// bits and an already aligned stored block rely on.
Result<uint32_t> Deflate64Decoder::bits(unsigned n) {
  if (bit_count_ < n) {
    ZORVANE_TRY(refill());
    if (bit_count_ < n) return failure("compressed data is truncated");
  }
  const uint32_t v = static_cast<uint32_t>(bit_buffer_ & ((uint64_t{1} << n) - 1));
  bit_buffer_ >>= n;
  bit_count_ -= n;
  return v;
}

Result<unsigned> Deflate64Decoder::decode(const Huffman& h) {
  if (h.table.empty()) return failure("invalid Deflate64 data: code used from an empty Huffman table");
  if (bit_count_ < h.bits) ZORVANE_TRY(refill());
  // Bits above bit_count_ are zero, so a short tail still indexes the table.
  const uint16_t entry = h.table[bit_buffer_ & ((1u << h.bits) - 1)];
  const unsigned len = entry & 15u;
  if (len == 0) return failure("invalid Deflate64 data: invalid Huffman code");
  // The entry was matched with the help of padding zeros, so the input ended inside a code.
  if (len > bit_count_) return failure("compressed data is truncated");
  bit_buffer_ >>= len;
  bit_count_ -= len;
  return static_cast<unsigned>(entry >> 4);
}

Result<void> Deflate64Decoder::read_dynamic_tables() {
  ZORVANE_TRY_ASSIGN(const uint32_t hlit, bits(5));
  ZORVANE_TRY_ASSIGN(const uint32_t hdist, bits(5));
  ZORVANE_TRY_ASSIGN(const uint32_t hclen, bits(4));
  const size_t nlit = hlit + 257, ndist = hdist + 1, nclen = hclen + 4;
  // Five bits allow up to 288, but lengths has room for 286 here; ndist cannot exceed its 32.
  if (nlit > 286) return failure("invalid Deflate64 data: too many length codes");

  uint8_t clen_lengths[19] = {};
  for (size_t i = 0; i < nclen; ++i) {
    ZORVANE_TRY_ASSIGN(const uint32_t v, bits(3));
    clen_lengths[kCodeLengthOrder[i]] = static_cast<uint8_t>(v);
  }
  Huffman clen;
  ZORVANE_TRY(build(clen, clen_lengths, 19));

  uint8_t lengths[286 + 32] = {};
  // Both sets of lengths form one sequence, since a repeat may run from the length codes into the
  // distance codes. They are split only after the loop.
  for (size_t i = 0; i < nlit + ndist;) {
    ZORVANE_TRY_ASSIGN(const unsigned sym, decode(clen));
    if (sym < 16) {
      lengths[i++] = static_cast<uint8_t>(sym);
      continue;
    }
    uint8_t value = 0;
    uint32_t repeat;
    if (sym == 16) {
      if (i == 0) return failure("invalid Deflate64 data: length repeat with no previous length");
      value = lengths[i - 1];
      ZORVANE_TRY_ASSIGN(const uint32_t r, bits(2));
      repeat = 3 + r;
    } else if (sym == 17) {
      ZORVANE_TRY_ASSIGN(const uint32_t r, bits(3));
      repeat = 3 + r;
    } else {
      ZORVANE_TRY_ASSIGN(const uint32_t r, bits(7));
      repeat = 11 + r;
    }
    if (i + repeat > nlit + ndist) return failure("invalid Deflate64 data: code lengths overflow");
    std::fill_n(lengths + i, repeat, value);
    i += repeat;
  }
  // Without a code for symbol 256 the block could never end.
  if (lengths[256] == 0) return failure("invalid Deflate64 data: no end-of-block code");
  ZORVANE_TRY(build(litlen_, lengths, nlit));
  return build(dist_, lengths + nlit, ndist);
}

Result<void> Deflate64Decoder::read_block_header() {
  ZORVANE_TRY_ASSIGN(const uint32_t header, bits(3));
  last_block_ = (header & 1u) != 0;
  switch (header >> 1) {
    case 0: {
      // Stored: skip to a byte boundary, then LEN and its complement.
      ZORVANE_TRY(bits(bit_count_ % 8));
      ZORVANE_TRY_ASSIGN(const uint32_t len, bits(16));
      ZORVANE_TRY_ASSIGN(const uint32_t nlen, bits(16));
      if ((len ^ 0xFFFFu) != nlen) return failure("invalid Deflate64 data: stored block length check");
      stored_left_ = len;
      state_ = State::Stored;
      return ok();
    }
    case 1: {
      uint8_t lengths[288 + 32];
      std::fill_n(lengths, 144, 8);
      std::fill_n(lengths + 144, 112, 9);
      std::fill_n(lengths + 256, 24, 7);
      std::fill_n(lengths + 280, 8, 8);
      std::fill_n(lengths + 288, 32, 5);
      ZORVANE_TRY(build(litlen_, lengths, 288));
      ZORVANE_TRY(build(dist_, lengths + 288, 32));
      state_ = State::Codes;
      return ok();
    }
    case 2:
      ZORVANE_TRY(read_dynamic_tables());
      state_ = State::Codes;
      return ok();
    default:
      return failure("invalid Deflate64 data: invalid block type");
  }
}

Result<size_t> Deflate64Decoder::read(std::span<uint8_t> out_span) {
  uint8_t* out = out_span.data();
  const size_t cap = out_span.size();
  size_t n = 0;
  while (n < cap) {
    if (copy_length_ > 0) {
      const uint32_t k = static_cast<uint32_t>(std::min<size_t>(copy_length_, cap - n));
      // Copies one byte at a time because the source may overlap the output: distance 1 repeats
      // the last byte k times. What does not fit in out stays in copy_length_ for the next call.
      for (uint32_t i = 0; i < k; ++i) emit(window_[(window_pos_ - copy_distance_) & kWindowMask], out, n);
      copy_length_ -= k;
      continue;
    }
    switch (state_) {
      case State::Done:
        // A later call arrives here with n still 0, which is how the end of the stream is
        // reported.
        return n;
      case State::Header:
        // Checked on the way back from a block, so the final block's data is delivered before the
        // stream ends.
        if (last_block_) {
          state_ = State::Done;
          break;
        }
        ZORVANE_TRY(read_block_header());
        break;
      case State::Stored:
        if (stored_left_ == 0) {
          state_ = State::Header;
          break;
        }
        {
          ZORVANE_TRY_ASSIGN(const uint32_t byte, bits(8));
          emit(static_cast<uint8_t>(byte), out, n);
          --stored_left_;
        }
        break;
      case State::Codes: {
        ZORVANE_TRY_ASSIGN(const unsigned sym, decode(litlen_));
        if (sym < 256) {
          emit(static_cast<uint8_t>(sym), out, n);
          break;
        }
        if (sym == 256) {
          state_ = State::Header;
          break;
        }
        const unsigned li = sym - 257;
        // 285 gives li = 28, the last valid index. The fixed code also assigns 286 and 287, which
        // are rejected here.
        if (li >= 29) return failure("invalid Deflate64 data: invalid length code " + std::to_string(sym));
        ZORVANE_TRY_ASSIGN(const uint32_t lextra, bits(kLengthExtra[li]));
        ZORVANE_TRY_ASSIGN(const unsigned dsym, decode(dist_));
        if (dsym >= 32) return failure("invalid Deflate64 data: invalid distance code " + std::to_string(dsym));
        ZORVANE_TRY_ASSIGN(const uint32_t dextra, bits(kDistanceExtra[dsym]));
        const uint32_t distance = kDistanceBase[dsym] + dextra;
        // A match may only reach back to output that exists; beyond it the window holds no decoded
        // data.
        if (distance > total_out_) return failure("invalid Deflate64 data: distance too far back");
        copy_length_ = kLengthBase[li] + lextra;
        copy_distance_ = distance;
        break;
      }
    }
  }
  return n;
}

}  // namespace zorvane::archive
