// Pull decoders for compressed entry data: every zip compression method the
// extractor handles and the first member of a gzip stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "zorvane/archive/range_reader.h"
#include "zorvane/result.h"

namespace zorvane::archive {

class Decoder {
 public:
  virtual ~Decoder() = default;
  // Writes up to out.size() (never 0) decoded bytes into out and returns how
  // many. 0 means the compressed stream has ended properly; input that ends
  // before the stream does is an error.
  virtual Result<size_t> read(std::span<uint8_t> out) = 0;
};

// Zip compression method numbers.
enum ZipMethod : uint16_t {
  kStored = 0,
  kDeflate = 8,
  kDeflate64 = 9,
  kBzip2 = 12,
  kLzma = 14,
  kZstd = 93,
  kXz = 95,
};

// The decoder for one zip entry's data, read from `input` (which must outlive
// it). `uncompressed_size` is the size the central directory declares; LZMA
// needs it to know where its stream ends. An unsupported method fails here.
Result<std::unique_ptr<Decoder>> make_zip_decoder(uint16_t method, RangeReader& input, uint64_t uncompressed_size);

// A decoder of the first gzip member in `input`: it stops at that member's
// end, after checking its CRC-32 and length trailer, and reads nothing after.
std::unique_ptr<Decoder> make_gzip_decoder(RangeReader& input);

}  // namespace zorvane::archive
