// Decoders backed by ISA-L's inflate, libbz2, liblzma and libzstd, plus
// stored data.
#include <bzlib.h>
#include <isa-l/igzip_lib.h>
#include <lzma.h>
#include <zstd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zorvane/archive/decoder.h"
#include "zorvane/archive/deflate64.h"

namespace zorvane::archive {
namespace {

// Drives a library codec that turns a span of input into a span of output
// per call. Subclasses do one call in step().
class StreamDecoder : public Decoder {
 public:
  explicit StreamDecoder(RangeReader& input) : input_(input) {}

  Result<size_t> read(std::span<uint8_t> out) final {
    if (pending_error_) return *std::exchange(pending_error_, std::nullopt);
    if (ended_) return size_t{0};
    for (;;) {
      ZORVANE_TRY_ASSIGN(std::span<const uint8_t> in, input_.available());
      Step s;
      Result<bool> stepped = step(in, out, s);
      input_.consume(s.consumed);
      if (!stepped) {
        // What came out before the damage is still handed on; the error follows.
        if (s.produced == 0) return std::move(stepped).error();
        pending_error_ = std::move(stepped).error();
        return s.produced;
      }
      if (stepped.value()) {
        ended_ = true;
        return s.produced;
      }
      if (s.produced > 0) return s.produced;
      if (in.empty()) return failure("compressed data is truncated");
      if (s.consumed == 0) return failure("compressed data is corrupt");
    }
  }

 protected:
  struct Step {
    size_t consumed = 0;
    size_t produced = 0;
  };
  // One library call; true once the compressed stream has ended.
  virtual Result<bool> step(std::span<const uint8_t> in, std::span<uint8_t> out, Step& s) = 0;
  // Input bytes left after the current span's first `consumed` bytes.
  uint64_t input_left_after(size_t consumed) const { return input_.remaining() - consumed; }

 private:
  RangeReader& input_;
  bool ended_ = false;
  std::optional<ZorvaneError> pending_error_;
};

// Spans handed to the C libraries are bounded by our buffer sizes, far below UINT_MAX.
unsigned int clamp_uint(size_t n) { return static_cast<unsigned int>(std::min<size_t>(n, UINT_MAX)); }

class StoredDecoder : public StreamDecoder {
 public:
  using StreamDecoder::StreamDecoder;

 protected:
  Result<bool> step(std::span<const uint8_t> in, std::span<uint8_t> out, Step& s) override {
    if (in.empty()) return true;  // the stored range is the data: its end is the end
    s.consumed = s.produced = std::min(in.size(), out.size());
    std::copy_n(in.data(), s.produced, out.data());
    return false;
  }
};

std::string isal_error_text(int rc) {
  switch (rc) {
    case ISAL_INVALID_BLOCK: return "invalid block";
    case ISAL_INVALID_SYMBOL: return "invalid code";
    case ISAL_INVALID_LOOKBACK: return "invalid distance too far back";
    case ISAL_INVALID_WRAPPER: return "incorrect header check";
    case ISAL_UNSUPPORTED_METHOD: return "unknown compression method";
    case ISAL_INCORRECT_CHECKSUM: return "incorrect data check: the trailer's CRC-32 or length differs";
    default: return "inflate error " + std::to_string(rc);
  }
}

// Deflate through ISA-L's inflate, about three times as fast as zlib's on
// service bundles. Raw deflate (zip method 8), or one gzip member (RFC 1952):
// then it reads the header with its optional fields and checks the CRC-32
// and length trailer itself, once, before it reports the end; nothing after
// the member is decoded.
class InflateDecoder : public StreamDecoder {
 public:
  // crc_flag ISAL_DEFLATE reads raw deflate, ISAL_GZIP one gzip member.
  InflateDecoder(RangeReader& input, uint32_t crc_flag, const char* kind)
      : StreamDecoder(input), kind_(kind), s_(new inflate_state) {  // left for isal_inflate_init to set up
    isal_inflate_init(s_.get());
    s_->crc_flag = crc_flag;
  }

 protected:
  Result<bool> step(std::span<const uint8_t> in, std::span<uint8_t> out, Step& s) override {
    s_->next_in = const_cast<uint8_t*>(in.data());
    s_->avail_in = clamp_uint(in.size());
    s_->next_out = out.data();
    s_->avail_out = clamp_uint(out.size());
    const int rc = isal_inflate(s_.get());
    s.consumed = in.size() - s_->avail_in;
    s.produced = out.size() - s_->avail_out;
    if (rc < 0) return failure("invalid " + std::string(kind_) + " data: " + isal_error_text(rc));
    return s_->block_state == ISAL_BLOCK_FINISH;
  }

 private:
  const char* kind_;
  std::unique_ptr<inflate_state> s_;  // some 85 KiB of tables and buffers: kept off the stack
};

class Bzip2Decoder : public StreamDecoder {
 public:
  explicit Bzip2Decoder(RangeReader& input) : StreamDecoder(input) {
    init_ok_ = BZ2_bzDecompressInit(&bz_, 0, 0) == BZ_OK;
  }
  ~Bzip2Decoder() override {
    if (init_ok_) BZ2_bzDecompressEnd(&bz_);
  }

 protected:
  Result<bool> step(std::span<const uint8_t> in, std::span<uint8_t> out, Step& s) override {
    if (!init_ok_) return failure("libbz2 could not be initialised");
    bz_.next_in = reinterpret_cast<char*>(const_cast<uint8_t*>(in.data()));
    bz_.avail_in = clamp_uint(in.size());
    bz_.next_out = reinterpret_cast<char*>(out.data());
    bz_.avail_out = clamp_uint(out.size());
    const int rc = BZ2_bzDecompress(&bz_);
    s.consumed = in.size() - bz_.avail_in;
    s.produced = out.size() - bz_.avail_out;
    if (rc == BZ_STREAM_END) return true;
    if (rc == BZ_OK) return false;
    return failure("invalid bzip2 data (libbz2 error " + std::to_string(rc) + ")");
  }

 private:
  bz_stream bz_{};
  bool init_ok_ = false;
};

std::string lzma_error_text(lzma_ret rc) {
  switch (rc) {
    case LZMA_MEM_ERROR: return "out of memory";
    case LZMA_MEMLIMIT_ERROR: return "memory limit reached";
    case LZMA_FORMAT_ERROR: return "not an xz stream";
    case LZMA_OPTIONS_ERROR: return "unsupported options";
    case LZMA_DATA_ERROR: return "compressed data is corrupt";
    case LZMA_BUF_ERROR: return "compressed data is truncated";
    default: return "liblzma error " + std::to_string(static_cast<int>(rc));
  }
}

// XZ streams (method 95) and raw LZMA (method 14) both run through liblzma.
class LzmaDecoder : public StreamDecoder {
 public:
  explicit LzmaDecoder(RangeReader& input) : StreamDecoder(input) {}
  ~LzmaDecoder() override {
    lzma_end(&s_);
    std::free(options_);
  }

  lzma_ret init_xz() { return lzma_stream_decoder(&s_, UINT64_MAX, 0); }

  // A zip LZMA entry: 2 version bytes, a 2-byte little-endian size of the
  // properties, the 5 LZMA properties, then the raw stream. The declared
  // size tells where the stream ends; an end marker there is accepted too.
  Result<void> init_zip_lzma(RangeReader& input, uint64_t uncompressed_size) {
    uint8_t header[4];
    ZORVANE_TRY(input.read_exact(header));
    const size_t props_size = header[2] | (header[3] << 8);
    if (props_size != 5) return failure("LZMA properties of " + std::to_string(props_size) + " bytes");
    uint8_t props[5];
    ZORVANE_TRY(input.read_exact(props));
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA1EXT, nullptr}, {LZMA_VLI_UNKNOWN, nullptr}};
    lzma_ret rc = lzma_properties_decode(&filters[0], nullptr, props, sizeof props);
    if (rc != LZMA_OK) return failure("invalid LZMA properties: " + lzma_error_text(rc));
    options_ = filters[0].options;
    auto* opt = static_cast<lzma_options_lzma*>(options_);
    opt->ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
    opt->ext_size_low = static_cast<uint32_t>(uncompressed_size);
    opt->ext_size_high = static_cast<uint32_t>(uncompressed_size >> 32);
    rc = lzma_raw_decoder(&s_, filters);
    if (rc != LZMA_OK) return failure("LZMA decoder: " + lzma_error_text(rc));
    return ok();
  }

 protected:
  Result<bool> step(std::span<const uint8_t> in, std::span<uint8_t> out, Step& s) override {
    s_.next_in = in.data();
    s_.avail_in = in.size();
    s_.next_out = out.data();
    s_.avail_out = out.size();
    const lzma_ret rc = lzma_code(&s_, in.empty() ? LZMA_FINISH : LZMA_RUN);
    s.consumed = in.size() - s_.avail_in;
    s.produced = out.size() - s_.avail_out;
    if (rc == LZMA_STREAM_END) return true;
    if (rc == LZMA_OK || (rc == LZMA_BUF_ERROR && !in.empty())) return false;
    if (rc == LZMA_BUF_ERROR) return failure("compressed data is truncated");
    return failure("invalid LZMA data: " + lzma_error_text(rc));
  }

 private:
  lzma_stream s_ = LZMA_STREAM_INIT;
  void* options_ = nullptr;
};

// One or more Zstandard frames filling the entry's data.
class ZstdDecoder : public StreamDecoder {
 public:
  explicit ZstdDecoder(RangeReader& input) : StreamDecoder(input), d_(ZSTD_createDStream()) {}
  ~ZstdDecoder() override { ZSTD_freeDStream(d_); }

 protected:
  Result<bool> step(std::span<const uint8_t> in, std::span<uint8_t> out, Step& s) override {
    if (d_ == nullptr) return failure("libzstd could not be initialised");
    ZSTD_inBuffer zin{in.data(), in.size(), 0};
    ZSTD_outBuffer zout{out.data(), out.size(), 0};
    const size_t rc = ZSTD_decompressStream(d_, &zout, &zin);
    s.consumed = zin.pos;
    s.produced = zout.pos;
    if (ZSTD_isError(rc)) return failure(std::string("invalid Zstandard data: ") + ZSTD_getErrorName(rc));
    // 0 ends a frame; the data ends when no input follows it.
    return rc == 0 && input_left_after(s.consumed) == 0;
  }

 private:
  ZSTD_DStream* d_;
};

}  // namespace

Result<std::unique_ptr<Decoder>> make_zip_decoder(uint16_t method, RangeReader& input, uint64_t uncompressed_size) {
  switch (method) {
    case kStored: return std::unique_ptr<Decoder>(std::make_unique<StoredDecoder>(input));
    case kDeflate:
      return std::unique_ptr<Decoder>(std::make_unique<InflateDecoder>(input, ISAL_DEFLATE, "deflate"));
    case kDeflate64: return std::unique_ptr<Decoder>(std::make_unique<Deflate64Decoder>(input));
    case kBzip2: return std::unique_ptr<Decoder>(std::make_unique<Bzip2Decoder>(input));
    case kZstd: return std::unique_ptr<Decoder>(std::make_unique<ZstdDecoder>(input));
    case kXz: {
      auto d = std::make_unique<LzmaDecoder>(input);
      if (lzma_ret rc = d->init_xz(); rc != LZMA_OK) return failure("XZ decoder: " + lzma_error_text(rc));
      return std::unique_ptr<Decoder>(std::move(d));
    }
    case kLzma: {
      auto d = std::make_unique<LzmaDecoder>(input);
      ZORVANE_TRY(d->init_zip_lzma(input, uncompressed_size));
      return std::unique_ptr<Decoder>(std::move(d));
    }
    default: break;
  }
  std::string name;
  switch (method) {
    case 1: name = " (Shrink)"; break;
    case 2: case 3: case 4: case 5: name = " (Reduce)"; break;
    case 6: name = " (Implode)"; break;
    case 98: name = " (PPMd)"; break;
    default: break;
  }
  return failure("unsupported compression method " + std::to_string(method) + name);
}

std::unique_ptr<Decoder> make_gzip_decoder(RangeReader& input) {
  return std::make_unique<InflateDecoder>(input, ISAL_GZIP, "gzip");
}

}  // namespace zorvane::archive
