/*
 * Checks codec negotiation, the rules that compress an answer or leave it alone, and that
 * compressed bytes unpack to the original. The layer tests build a Response, pass it to
 * compress_response, which changes it in place, and then inspect its headers and the form its body
 * now has: text, shared or stream. Where a body was compressed, the matching decompressor serves
 * as the check. The date and percent-decoding helpers are tested at the end and share nothing with
 * the compression tests.
 */
#include "zorvane/http/compression.h"

#include <gtest/gtest.h>

namespace zorvane::http {
namespace {

TEST(Compression, NegotiationHonoursQValues) {
  struct Row {
    const char* header;
    Encoding expected;
  };
  // An entry naming a codec overrides the wildcard: in "*;q=0.5, br;q=0" Brotli is refused by
  // name, while gzip takes 0.5 from "*" and wins.
  const Row rows[] = {
      {"", Encoding::Identity},
      {"gzip", Encoding::Gzip},
      {"br", Encoding::Brotli},
      {"gzip, br", Encoding::Brotli},  // a tie goes to Brotli
      {"br;q=0.5, gzip", Encoding::Gzip},
      {"gzip;q=0.8, br;q=0.9", Encoding::Brotli},
      {"GZIP", Encoding::Gzip},
      {"br;q=0, gzip;q=0", Encoding::Identity},
      {"br;q=0", Encoding::Identity},
      {"*", Encoding::Brotli},
      {"*;q=0.5, br;q=0", Encoding::Gzip},
      {"identity, deflate", Encoding::Identity},
      {"gzip;q=2, br;q=abc", Encoding::Identity},  // malformed q-values count as absent
      {" gzip ; q=0.001 ", Encoding::Gzip},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(negotiate_encoding(row.header), row.expected) << row.header;
  }
}

Response answer(std::string type, std::string body) {
  Response r = Response::with_text(200, std::move(type), std::move(body));
  // Only the presence of this field is checked later, so its value need not match the body.
  r.headers.add("content-length", "x");
  r.headers.add("accept-ranges", "bytes");
  return r;
}

TEST(Compression, LayerRules) {
  const std::string text(1000, 'a');
  struct Row {
    const char* name;
    Response response;
    const char* accept;
    const char* encoding;  // expected content-encoding, "" for none
    bool vary;
  };
  // The body is really plain text: the row only needs the label, to show that neither header nor
  // bytes change.
  Response encoded = answer("text/plain", text);
  encoded.headers.add("content-encoding", "gzip");
  Response ranged = answer("text/plain", text);
  ranged.status = 206;
  ranged.headers.add("content-range", "bytes 0-999/5000");
  Row rows[] = {
      {"text, gzip", answer("text/plain", text), "gzip", "gzip", true},
      {"text, br and gzip", answer("application/javascript", text), "br, gzip", "br", true},
      {"text, nothing accepted", answer("text/plain", text), "", "", true},
      {"31 bytes", answer("text/plain", std::string(31, 'a')), "gzip", "", false},
      {"32 bytes", answer("text/plain", std::string(32, 'a')), "gzip", "gzip", true},
      {"png", answer("image/png", text), "gzip", "", false},
      {"svg", answer("image/svg+xml", text), "gzip", "gzip", true},
      {"event stream", answer("text/event-stream", text), "gzip", "", false},
      {"grpc", answer("application/grpc+proto", text), "gzip", "", false},
      {"already encoded", std::move(encoded), "br", "gzip", false},
      {"range answer", std::move(ranged), "br", "", false},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Copied before the call, which may replace the body.
    const std::string before = std::string(*row.response.body.as_text());
    compress_response(row.accept, row.response);
    EXPECT_EQ(row.response.headers.get("content-encoding"), row.encoding);
    EXPECT_EQ(row.response.headers.contains("vary"), row.vary);
    if (row.vary) {
      EXPECT_EQ(row.response.headers.get("vary"), "accept-encoding");
    }
    const std::string* body = row.response.body.as_text();
    ASSERT_NE(body, nullptr);
    // Both conditions are needed. The "already encoded" row expects "gzip" but no vary, and its
    // untouched text would not unpack; the row with nothing accepted has vary but no encoding.
    if (row.vary && *row.encoding) {
      EXPECT_FALSE(row.response.headers.contains("content-length"));
      EXPECT_FALSE(row.response.headers.contains("accept-ranges"));
      const std::string plain = std::string(row.encoding) == "br" ? brotli_decompress(*body) : gzip_decompress(*body);
      EXPECT_EQ(plain, before);
    } else {
      EXPECT_EQ(*body, before);
    }
  }
}

// Shared bodies are compressed once; big and streamed bodies as a stream.
TEST(Compression, SharedAndStreamedBodies) {
  auto shared = std::make_shared<SharedBytes>(std::string(5000, 's'));
  // The second round meets a body whose compressed form is already kept, and must point at the
  // same bytes.
  for (int i = 0; i < 2; ++i) {
    Response r;
    r.headers.add("content-type", "text/css");
    r.body = Body::shared(shared);
    compress_response("br", r);
    const auto* view = r.body.as_shared();
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->data.data(), shared->compressed("br").data());  // the kept bytes, not a copy
    EXPECT_EQ(brotli_decompress(std::string(view->data)), shared->bytes());
  }

  std::string big;
  // The product peaks at 199999 * 7919 = 1583792081, which still fits a 32-bit int; a count much
  // above 271000 would overflow. The text comes to a little under a million bytes.
  for (int i = 0; i < 200000; ++i) big += std::to_string(i * 7919 % 10007) + ",";
  for (const char* accept : {"gzip", "br"}) {
    Response r = Response::with_text(200, "text/plain", big);
    compress_response(accept, r);
    ASSERT_NE(r.body.as_stream(), nullptr) << accept;
    // The compressed length is not known before the stream has ended.
    EXPECT_FALSE(r.body.size().has_value());
    std::string packed;
    char buf[3000];
    // The bound makes a stream that never reports its end fail the comparison below instead of
    // hanging the test.
    for (int guard = 0; guard < 100000; ++guard) {
      auto n = r.body.as_stream()->read(buf, sizeof buf);
      ASSERT_TRUE(n.ok());
      if (*n == 0) break;
      packed.append(buf, *n);
    }
    EXPECT_LT(packed.size(), big.size() / 2);
    EXPECT_EQ(std::string(accept) == "br" ? brotli_decompress(packed) : gzip_decompress(packed), big) << accept;
  }
}

TEST(HttpDate, FormatsAndParsesTheThreeForms) {
  EXPECT_EQ(format_http_date(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  struct Row {
    const char* text;
    std::optional<std::time_t> value;
  };
  // All three accepted spellings name the same second, with the two-digit year 94 read as 1994.
  // The near misses show that the zone must be GMT and that the first form needs a two-digit day.
  const Row rows[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
      {"Sun Nov  6 08:49:37 1994", 784111777},
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Foo 1994 08:49:37 GMT", std::nullopt},
      {"", std::nullopt},
      {"yesterday", std::nullopt},
  };
  for (const auto& row : rows) EXPECT_EQ(parse_http_date(row.text), row.value) << row.text;
}

TEST(PercentDecode, DecodesValidEscapesOnly) {
  // Decoding does not resolve the path: the escaped dots and slash come out as a literal ".."
  // segment and a doubled slash.
  EXPECT_EQ(percent_decode("/a%20b/%2e%2E/%2F"), "/a b/..//");
  EXPECT_EQ(percent_decode("%"), "%");
  EXPECT_EQ(percent_decode("%4"), "%4");
  // A bad escape is kept as it stands and decoding goes on after it, so "%41" still becomes "A".
  EXPECT_EQ(percent_decode("%zz%41"), "%zzA");
  // The length is given explicitly because a "\0" literal would convert to an empty string.
  EXPECT_EQ(percent_decode("%00"), std::string(1, '\0'));
}

}  // namespace
}  // namespace zorvane::http
