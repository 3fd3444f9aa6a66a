/*
 * Chooses a content encoding from an Accept-Encoding value and compresses response bodies with
 * gzip or Brotli. compress_response() first rules out answers that must stay as they are, then
 * takes one of three routes: a body backed by a whole SharedBytes uses a compressed copy kept with
 * it, a small in-memory body is packed at once, and the rest goes through a CompressingSource.
 * compression_is_costly() repeats the same tests beforehand to tell whether the first route would
 * still have to compress. Decompression helpers for both formats return an empty string on
 * failure.
 */
#include "zorvane/http/compression.h"

#include <brotli/decode.h>
#include <brotli/encode.h>
#include <zlib.h>

#include <charconv>
#include <cstring>
#include <optional>

namespace zorvane::http {
namespace {

// Bodies that are compressed once and kept, or are small, get the codec's
// default quality. Brotli's default (11) runs at about 1 MB/s, so bodies
// compressed afresh for every answer above this size use a quality that
// keeps up with the network.
constexpr size_t kDefaultQualityMax = 64 * 1024;
// Used by CompressingSource; the one-shot brotli_compress() keeps the default quality.
constexpr int kBrotliFastQuality = 5;
constexpr size_t kChunk = 16 * 1024;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  // The result is a view into the caller's text, not a copy.
  return s;
}

// The q-value of one list element's parameters ("q=0.5"); 1 when absent,
// nothing when malformed.
std::optional<double> q_value(std::string_view params) {
  // Each valid q parameter overwrites this, so the last one counts.
  double q = 1.0;
  while (!params.empty()) {
    const size_t semi = params.find(';');
    std::string_view p = trim(params.substr(0, semi));
    params = semi == std::string_view::npos ? std::string_view() : params.substr(semi + 1);
    // Parameters other than q are skipped. `p` is already trimmed and has at least two characters,
    // so something other than a blank follows the q and front() has a character to read.
    if (p.size() < 2 || (p[0] != 'q' && p[0] != 'Q') || trim(p.substr(1)).front() != '=') continue;
    // Drops the q, the blanks and the equals sign: "q = 0.5" becomes "0.5".
    p = trim(trim(p.substr(1)).substr(1));
    // qvalue = ( "0" [ "." 0*3DIGIT ] ) / ( "1" [ "." 0*3("0") ] )
    if (p.empty() || p.size() > 5 || (p[0] != '0' && p[0] != '1')) return std::nullopt;
    if (p.size() > 1 && p[1] != '.') return std::nullopt;
    for (size_t i = 2; i < p.size(); ++i) {
      if (p[i] < '0' || p[i] > '9') return std::nullopt;
    }
    q = 0;
    std::from_chars(p.data(), p.data() + p.size(), q);
    // The checks above let "1.5" through by its shape; its value is refused here.
    if (q > 1.0) return std::nullopt;
  }
  return q;
}

std::string gzip_with(std::string_view in, int level) {
  z_stream zs{};
  // 15 selects the largest window, and adding 16 makes zlib write a gzip header and trailer
  // instead of the zlib ones.
  if (deflateInit2(&zs, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  std::string out;
  // deflateBound() gives the worst-case size, so the single Z_FINISH call below has room for the
  // whole output.
  out.resize(deflateBound(&zs, static_cast<uLong>(in.size())));
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

std::string brotli_with(std::string_view in, int quality) {
  size_t size = BrotliEncoderMaxCompressedSize(in.size());
  // The bound is 0 when it does not fit in size_t.
  if (size == 0) size = in.size() + 1024;
  std::string out(size, '\0');
  // `size` goes in as the room available and comes back as the length written.
  if (!BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, BROTLI_DEFAULT_MODE, in.size(),
                             reinterpret_cast<const uint8_t*>(in.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data()))) {
    return {};
  }
  out.resize(size);
  return out;
}

// Compresses what the inner source yields, one chunk at a time.
class CompressingSource final : public BodySource {
 public:
  CompressingSource(Encoding encoding, std::unique_ptr<BodySource> inner)
      : encoding_(encoding), inner_(std::move(inner)), in_(kChunk, '\0') {
    if (encoding_ == Encoding::Gzip) {
      deflateInit2(&zs_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    } else {
      br_ = BrotliEncoderCreateInstance(nullptr, nullptr, nullptr);
      BrotliEncoderSetParameter(br_, BROTLI_PARAM_QUALITY, kBrotliFastQuality);
    }
  }
  ~CompressingSource() override {
    // encoding_ does not change after construction, so this releases the codec that the
    // constructor set up.
    if (encoding_ == Encoding::Gzip) {
      deflateEnd(&zs_);
    } else {
      BrotliEncoderDestroyInstance(br_);
    }
  }

  // Returns 0 only at the end of the stream, because readers such as the HTTP writer stop there. A
  // codec may swallow a whole chunk without giving output, so the loop feeds it until at least one
  // byte comes out. `capacity` must be above zero, or no byte could ever be produced.
  Result<size_t> read(char* out, size_t capacity) override {
    size_t produced = 0;
    while (produced == 0 && !done_) {
      // New input is fetched only once the last chunk is used up, since it overwrites in_; after
      // the inner source has ended it is not read again.
      if (avail_ == 0 && !eof_) {
        ZORVANE_TRY_ASSIGN(const size_t n, inner_->read(in_.data(), in_.size()));
        next_ = in_.data();
        avail_ = n;
        eof_ = n == 0;
      }
      if (encoding_ == Encoding::Gzip) {
        zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(next_));
        zs_.avail_in = static_cast<uInt>(avail_);
        zs_.next_out = reinterpret_cast<Bytef*>(out);
        zs_.avail_out = static_cast<uInt>(capacity);
        // Z_FINISH flushes what zlib still holds and writes the trailer. If `out` is too small for
        // that, later calls go on with Z_FINISH until Z_STREAM_END.
        const int rc = deflate(&zs_, eof_ ? Z_FINISH : Z_NO_FLUSH);
        // Z_BUF_ERROR is not treated as a failure: it only means that no progress was possible
        // with the present input and room.
        if (rc == Z_STREAM_ERROR) return ZorvaneError::io(std::make_error_code(std::errc::io_error));
        // A full output buffer can leave input unread; its position is kept for the next call.
        next_ = reinterpret_cast<const char*>(zs_.next_in);
        avail_ = zs_.avail_in;
        produced = capacity - zs_.avail_out;
        done_ = rc == Z_STREAM_END;
      } else {
        const uint8_t* next_in = reinterpret_cast<const uint8_t*>(next_);
        uint8_t* next_out = reinterpret_cast<uint8_t*>(out);
        size_t avail_out = capacity;
        // Brotli updates avail_ through the pointer, so only next_ has to be stored back
        // afterwards.
        if (!BrotliEncoderCompressStream(br_, eof_ ? BROTLI_OPERATION_FINISH : BROTLI_OPERATION_PROCESS, &avail_,
                                         &next_in, &avail_out, &next_out, nullptr)) {
          return ZorvaneError::io(std::make_error_code(std::errc::io_error));
        }
        next_ = reinterpret_cast<const char*>(next_in);
        produced = capacity - avail_out;
        done_ = BrotliEncoderIsFinished(br_);
      }
    }
    return produced;
  }

 private:
  Encoding encoding_;
  std::unique_ptr<BodySource> inner_;
  std::string in_;
  // next_ and avail_ mark the part of in_ that the codec has not yet taken.
  const char* next_ = nullptr;
  size_t avail_ = 0;
  // eof_ means the input has ended, done_ that the codec has also given out its last byte; between
  // the two, reads only drain the codec.
  bool eof_ = false;
  bool done_ = false;
  z_stream zs_{};
  BrotliEncoderState* br_ = nullptr;
};

bool starts_with_ci(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && iequals(s.substr(0, prefix.size()), prefix);
}

// Matching by prefix also covers values with parameters or suffixes, such as
// "application/grpc+proto". An event stream must reach the client event by event, while a
// compressor holds back small writes. Common image formats are compressed already; SVG is text and
// gains from it.
bool never_compressed(std::string_view content_type) {
  if (starts_with_ci(content_type, "application/grpc")) return true;
  if (starts_with_ci(content_type, "text/event-stream")) return true;
  return starts_with_ci(content_type, "image/") && !starts_with_ci(content_type, "image/svg+xml");
}

}  // namespace

std::string_view encoding_token(Encoding encoding) {
  switch (encoding) {
    case Encoding::Gzip: return "gzip";
    case Encoding::Brotli: return "br";
    case Encoding::Identity: break;
  }
  return "identity";
}

std::vector<Encoding> acceptable_encodings(std::string_view accept) {
  // Unset means the coding was not named, which differs from a q of 0, a refusal.
  std::optional<double> br, gzip, star;
  while (!accept.empty()) {
    const size_t comma = accept.find(',');
    const std::string_view item = accept.substr(0, comma);
    accept = comma == std::string_view::npos ? std::string_view() : accept.substr(comma + 1);
    const size_t semi = item.find(';');
    const std::string_view coding = trim(item.substr(0, semi));
    const auto q = q_value(semi == std::string_view::npos ? std::string_view() : item.substr(semi + 1));
    // An element with a malformed q is ignored as if it had not been sent.
    if (!q) continue;
    if (iequals(coding, "br")) {
      br = q;
    } else if (iequals(coding, "gzip") || iequals(coding, "x-gzip")) {
      gzip = q;
    } else if (coding == "*") {
      star = q;
    }
  }
  // A coding's own q beats the one for "*": "*;q=0.3, br;q=0" leaves gzip at 0.3 and Brotli
  // refused.
  const double qbr = br.value_or(star.value_or(0.0));
  const double qgz = gzip.value_or(star.value_or(0.0));
  std::vector<Encoding> out;
  // Brotli wins a tie, so "gzip, br" gives Brotli first, while "gzip, br;q=0.5" gives gzip first.
  // This test and the last one exclude each other, so Brotli is listed at most once.
  if (qbr > 0.0 && qbr >= qgz) out.push_back(Encoding::Brotli);
  if (qgz > 0.0) out.push_back(Encoding::Gzip);
  if (qbr > 0.0 && qbr < qgz) out.push_back(Encoding::Brotli);
  return out;
}

Encoding negotiate_encoding(std::string_view accept) {
  if (accept.empty()) return Encoding::Identity;
  const auto list = acceptable_encodings(accept);
  return list.empty() ? Encoding::Identity : list.front();
}

std::string gzip_compress(std::string_view bytes) { return gzip_with(bytes, Z_DEFAULT_COMPRESSION); }

std::string brotli_compress(std::string_view bytes) { return brotli_with(bytes, BROTLI_DEFAULT_QUALITY); }

std::string gzip_decompress(std::string_view bytes) {
  z_stream zs{};
  // With 16 added, inflate accepts the gzip format only.
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return {};
  std::string out;
  char buf[kChunk];
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  zs.avail_in = static_cast<uInt>(bytes.size());
  int rc = Z_OK;
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) break;
  }
  inflateEnd(&zs);
  // Only Z_STREAM_END proves that the data was complete and its checksum matched; output from
  // truncated or damaged input is thrown away.
  return rc == Z_STREAM_END ? out : std::string();
}

std::string brotli_decompress(std::string_view bytes) {
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  std::string out;
  size_t avail_in = bytes.size();
  const uint8_t* next_in = reinterpret_cast<const uint8_t*>(bytes.data());
  BrotliDecoderResult rc = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  // The loop goes on only while output is waiting for room. Truncated input ends it with a request
  // for more input, which the last line turns into an empty string.
  while (rc == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    uint8_t buf[kChunk];
    uint8_t* next_out = buf;
    size_t avail_out = sizeof buf;
    rc = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(reinterpret_cast<char*>(buf), sizeof buf - avail_out);
  }
  BrotliDecoderDestroyInstance(st);
  return rc == BROTLI_DECODER_RESULT_SUCCESS ? out : std::string();
}

std::unique_ptr<BodySource> compress_stream(Encoding encoding, std::unique_ptr<BodySource> source) {
  if (encoding == Encoding::Identity) return source;
  return std::make_unique<CompressingSource>(encoding, std::move(source));
}

// Each encoding is packed at most once per object, and threads that arrive meanwhile wait for it.
// The returned reference points into this object and is valid only as long as it lives. Every
// token other than "br" selects gzip.
const std::string& SharedBytes::compressed(std::string_view encoding) const {
  if (encoding == "br") {
    std::call_once(brotli_once_, [&] {
      brotli_ = brotli_compress(bytes_);
      // Set after the bytes are in place, so has_compressed() does not report a copy that is still
      // being made.
      brotli_ready_ = true;
    });
    return brotli_;
  }
  std::call_once(gzip_once_, [&] {
    gzip_ = gzip_compress(bytes_);
    gzip_ready_ = true;
  });
  return gzip_;
}

bool SharedBytes::has_compressed(std::string_view encoding) const {
  return encoding == "br" ? brotli_ready_.load() : gzip_ready_.load();
}

bool compression_is_costly(std::string_view accept_encoding, const Response& response) {
  // Brotli at its default quality takes milliseconds even for a few KiB: any
  // first compression of a kept body is worth a hop to the blocking pool.
  const auto* shared = response.body.as_shared();
  // These tests mirror those in compress_response() and must change together with them, or the
  // answer given here no longer fits the work done there.
  if (!shared || !shared->whole || shared->data.size() < 32) return false;
  if (response.headers.contains("content-encoding") || response.headers.contains("content-range")) return false;
  if (never_compressed(response.headers.get("content-type"))) return false;
  const Encoding encoding = negotiate_encoding(accept_encoding);
  return encoding != Encoding::Identity && !shared->whole->has_compressed(encoding_token(encoding));
}

void compress_response(std::string_view accept_encoding, Response& response) {
  // An encoded body must not be encoded again, and a content-range counts bytes of the body as it
  // stands, which compression would replace.
  if (response.headers.contains("content-encoding") || response.headers.contains("content-range")) return;
  const auto size = response.body.size();
  // A body of unknown size goes on to be compressed.
  if (size && *size < 32) return;
  if (never_compressed(response.headers.get("content-type"))) return;

  // Added before the choice is made: an answer left uncompressed also depended on the request's
  // accept-encoding, and caches need to know that.
  response.headers.add("vary", "accept-encoding");
  const Encoding encoding = negotiate_encoding(accept_encoding);
  if (encoding == Encoding::Identity) return;
  const std::string_view token = encoding_token(encoding);

  Body& body = response.body;
  const auto* shared = body.as_shared();
  const auto* text = body.as_text();
  if (shared && shared->whole) {
    // Compressed once per shared body and kept with it; the answer points at
    // the kept bytes and holds their owner.
    const std::string& packed = shared->whole->compressed(token);
    body = Body::view(shared->owner, packed);
  } else if ((text || shared) && *size <= kDefaultQualityMax) {
    const std::string_view raw = text ? std::string_view(*text) : shared->data;
    body = Body::text(encoding == Encoding::Gzip ? gzip_compress(raw) : brotli_compress(raw));
  } else {
    // Compresses while the answer is being sent, so the final length is not known in advance.
    body = Body::stream(compress_stream(encoding, std::move(body).take_stream()));
  }
  response.headers.set("content-encoding", std::string(token));
  // The old length and the offer of byte ranges described the uncompressed bytes.
  response.headers.remove("content-length");
  response.headers.remove("accept-ranges");
}

}  // namespace zorvane::http
