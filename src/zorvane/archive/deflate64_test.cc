/*
 * Checks the Deflate64 decoder against small streams assembled in memory. BitWriter packs header
 * bits, extra bits and Huffman codes into a string, inflate64 writes that string to a temporary
 * file and collects what the decoder returns, and the stream builders supply the extreme lengths
 * and distances. One test compares the output over several read sizes; the other expects an exact
 * error message for each kind of damage.
 */
#include "zorvane/archive/deflate64.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "zorvane/platform/unique_fd.h"

namespace zorvane::archive {
namespace {

// Builds a Deflate64 stream bit by bit: values least significant bit first,
// Huffman codes most significant bit first.
class BitWriter {
 public:
  void bits(uint32_t value, unsigned n) {
    for (unsigned i = 0; i < n; ++i) push((value >> i) & 1u);
  }
  void code(uint32_t code, unsigned len) {
    for (unsigned i = len; i-- > 0;) push((code >> i) & 1u);
  }
  // A symbol of the fixed literal/length code.
  void fixed(unsigned sym) {
    // The four ranges of the fixed code: 'a' (97) is 0x30 + 97 = 0x91 in 8 bits, end of block
    // (256) is 0 in 7 bits, and 285 is 0xC0 + 5 = 0xC5 in 8 bits.
    if (sym < 144) code(0x30 + sym, 8);
    else if (sym < 256) code(0x190 + sym - 144, 9);
    else if (sym < 280) code(sym - 256, 7);
    else code(0xC0 + sym - 280, 8);
  }
  void distance(unsigned sym) { code(sym, 5); }
  // data may hold at most 65535 bytes, because the size field keeps only its low 16 bits.
  void stored_block(const std::string& data, bool last) {
    bits(last, 1);
    bits(0, 2);
    while (count_ % 8 != 0) push(0);
    bits(static_cast<uint32_t>(data.size()), 16);
    // The check field is the one's complement of the size: 40000 is 0x9C40, so 0x63BF follows it.
    bits(static_cast<uint32_t>(~data.size()) & 0xFFFFu, 16);
    for (unsigned char c : data) bits(c, 8);
  }
  std::string bytes() const { return out_; }

 private:
  void push(unsigned bit) {
    // Each eighth bit starts a new zero byte, so only 1 bits need setting and the unused top bits
    // of the last byte stay 0.
    if (count_ % 8 == 0) out_.push_back('\0');
    if (bit) out_.back() = static_cast<char>(out_.back() | (1 << (count_ % 8)));
    ++count_;
  }
  std::string out_;
  size_t count_ = 0;
};

// The fixed seed gives the same bytes on each run, and their lack of pattern makes a copy from a
// wrong distance show up in the comparison.
std::string pseudo_random(size_t n) {
  std::string s;
  uint32_t x = 12345;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1664525u + 1013904223u;
    s += static_cast<char>(x >> 24);
  }
  return s;
}

// Decodes a whole stream through a small input buffer, `chunk` bytes of
// output per read.
Result<std::string> inflate64(const std::string& stream, size_t chunk) {
  testing::TempDir tmp;
  testing::write_file(tmp / "s", stream);
  platform::UniqueFd fd(::open((tmp / "s").c_str(), O_RDONLY));
  RangeReader input(fd.get(), 0, stream.size(), 16);
  Deflate64Decoder decoder(input);
  std::string out;
  std::vector<uint8_t> buf(chunk);
  for (;;) {
    ZORVANE_TRY_ASSIGN(const size_t n, decoder.read(buf));
    if (n == 0) return out;
    out.append(reinterpret_cast<const char*>(buf.data()), n);
  }
}

// Literal 'a', then length code 285 with all 16 extra bits set (3 + 65535)
// at distance 1.
std::string longest_match_stream() {
  BitWriter w;
  w.bits(1, 1);
  w.bits(1, 2);
  w.fixed('a');
  w.fixed(285);
  w.bits(0xFFFF, 16);
  w.distance(0);
  w.fixed(256);
  return w.bytes();
}

// 65536 stored bytes, then matches at distance 65536 (code 31, 14 extra bits
// all set) and 32769 (code 30, no extra value).
std::string farthest_match_stream(std::string* expected) {
  const std::string data = pseudo_random(65536);
  BitWriter w;
  // 65536 does not fit a 16-bit size field, so the data goes out as blocks of 40000 and 25536
  // bytes.
  w.stored_block(data.substr(0, 40000), false);
  w.stored_block(data.substr(40000), false);
  w.bits(1, 1);
  w.bits(1, 2);
  w.fixed(257);  // length 3
  w.distance(31);
  // Code 31 starts at 49153, and 49153 + 16383 = 65536. In a 64 KiB window that is the very slot
  // about to be overwritten, so the byte must be read before it is written.
  w.bits(16383, 14);
  w.fixed(258);  // length 4
  w.distance(30);
  w.bits(0, 14);
  w.fixed(256);
  std::string out = data;
  // out grows with each append, so the index moves on by itself: bytes 0 to 2 here, then 32770 to
  // 32773 in the next loop.
  for (int i = 0; i < 3; ++i) out += out[out.size() - 65536];
  for (int i = 0; i < 4; ++i) out += out[out.size() - 32769];
  *expected = out;
  return w.bytes();
}

TEST(Deflate64, LongLengthsAndFarDistancesInAnyReadSize) {
  std::string far_expected;
  const std::string far = farthest_match_stream(&far_expected);
  const struct {
    std::string stream, expected;
  } cases[] = {
      {longest_match_stream(), std::string(65539, 'a')},
      {far, far_expected},
  };
  for (const auto& c : cases) {
    // Reads of 1 and 3 bytes split a match over many calls, so the decoder must resume a copy
    // halfway; 1 MiB takes the whole output at once.
    for (size_t chunk : {size_t{1}, size_t{3}, size_t{4096}, size_t{1} << 20}) {
      auto r = inflate64(c.stream, chunk);
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(r.value(), c.expected) << "chunk " << chunk;
    }
  }
}

TEST(Deflate64, DamagedStreamsFail) {
  // No end-of-block code is added, so body must itself contain the fault under test.
  auto fixed_block = [](auto&& body) {
    BitWriter w;
    w.bits(1, 1);
    w.bits(1, 2);
    body(w);
    return w.bytes();
  };
  BitWriter bad_type;
  bad_type.bits(1, 1);
  bad_type.bits(3, 2);
  BitWriter bad_stored;
  bad_stored.bits(1, 1);
  bad_stored.bits(0, 2);
  // Five bits of padding complete the first byte after the 3 header bits. The size 10 is then
  // repeated where its complement 0xFFF5 belongs.
  bad_stored.bits(5, 5);
  bad_stored.bits(10, 16);
  bad_stored.bits(10, 16);
  // The stream is 47 bits, or 6 bytes. Without its last two bytes it stops at bit 32, inside the
  // 16 extra length bits that span bits 19 to 34.
  const std::string whole = longest_match_stream();
  const struct {
    std::string stream;
    const char* message;
  } cases[] = {
      {"", "compressed data is truncated"},
      {whole.substr(0, whole.size() - 2), "compressed data is truncated"},
      {bad_type.bytes(), "invalid Deflate64 data: invalid block type"},
      {bad_stored.bytes(), "invalid Deflate64 data: stored block length check"},
      {fixed_block([](BitWriter& w) {
         w.fixed('a');
         w.fixed(257);
         w.distance(1);  // distance 2 after one byte
       }),
       "invalid Deflate64 data: distance too far back"},
      {fixed_block([](BitWriter& w) { w.fixed(286); }), "invalid Deflate64 data: invalid length code 286"},
  };
  for (const auto& c : cases) {
    auto r = inflate64(c.stream, 4096);
    ASSERT_FALSE(r.ok()) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
  }
}

}  // namespace
}  // namespace zorvane::archive
