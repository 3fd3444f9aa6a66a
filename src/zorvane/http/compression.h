// Response compression: gzip (zlib) and Brotli, chosen from the client's
// Accept-Encoding with its q-values.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "zorvane/http/message.h"

namespace zorvane::http {

enum class Encoding { Identity, Gzip, Brotli };

// "gzip", "br" or "identity".
std::string_view encoding_token(Encoding encoding);

// The preferred of Brotli and gzip that the Accept-Encoding value accepts
// (q > 0, directly or through "*"); the higher q wins, Brotli on a tie.
// Identity when neither is acceptable or the header is absent.
Encoding negotiate_encoding(std::string_view accept_encoding);
// Brotli and gzip as far as accepted, the preferred first (0, 1 or 2 entries).
std::vector<Encoding> acceptable_encodings(std::string_view accept_encoding);

// Whole-buffer compression at the codec's default quality.
std::string gzip_compress(std::string_view bytes);
std::string brotli_compress(std::string_view bytes);
// The inverses, used by tests and diagnostics; empty on malformed input.
std::string gzip_decompress(std::string_view bytes);
std::string brotli_decompress(std::string_view bytes);

// A stream that compresses what `source` yields.
std::unique_ptr<BodySource> compress_stream(Encoding encoding, std::unique_ptr<BodySource> source);

// The compression layer applied to one answer:
//  1. an answer with "content-encoding" or "content-range" passes unchanged;
//  2. so does one whose body size is known and below 32 bytes, or whose
//     content type is gRPC, an image other than SVG, or an event stream;
//  3. every other answer gets "vary: accept-encoding"; when the client accepts
//     Brotli or gzip the body is compressed, "content-encoding" is set and
//     "content-length" and "accept-ranges" are removed.
// Shared bodies are compressed once and kept with their bytes.
void compress_response(std::string_view accept_encoding, Response& response);

// True when compress_response would now spend long on the CPU: a shared
// body whose compressed form is not kept yet. Callers then run it on the
// blocking pool.
bool compression_is_costly(std::string_view accept_encoding, const Response& response);

}  // namespace zorvane::http
