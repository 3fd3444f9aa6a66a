/*
 * These tests check Sha256 and to_hex against fixed digests and fixed bytes. Each case's pieces go
 * through hex_digest into one new hasher and come out as hexadecimal, so a digest may depend on
 * the bytes alone and not on how they were cut.
 */
#include "zorvane/manifest/digest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zorvane::manifest {
namespace {

std::string hex_digest(const std::vector<std::string>& pieces) {
  // A new hasher per call, because finish() spends the object.
  Sha256 sha;
  for (const std::string& piece : pieces) sha.update(piece);
  const auto digest = sha.finish();
  return to_hex(digest.data(), digest.size());
}

struct Vector {
  std::vector<std::string> pieces;
  const char* hex;
};

// Published SHA-256 test vectors, fed whole and cut across the 64-byte block
// boundary, with empty pieces in between.
TEST(Sha256Test, KnownDigests) {
  // 56 bytes: with the padding byte and the 8-byte length that makes 65, one more than a block
  // holds, so finishing needs a second block.
  const std::string two_blocks = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  // Exactly 15625 full blocks, which leaves the padding a block of its own.
  const std::string million(1000000, 'a');
  const std::vector<Vector> cases = {
      {{}, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {{""}, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {{"abc"}, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {{"a", "", "bc"}, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {{two_blocks}, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {{two_blocks.substr(0, 55), two_blocks.substr(55)},
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {{million}, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Vector& c : cases) EXPECT_EQ(hex_digest(c.pieces), c.hex) << c.pieces.size() << " pieces";
}

TEST(Sha256Test, HexIsLowerCaseHighHalfFirst) {
  const std::uint8_t bytes[] = {0x00, 0x0f, 0xa5, 0xff};
  EXPECT_EQ(to_hex(bytes, sizeof bytes), "000fa5ff");
  // A size of zero gives an empty string.
  EXPECT_EQ(to_hex(bytes, 0), "");
}

}  // namespace
}  // namespace zorvane::manifest
