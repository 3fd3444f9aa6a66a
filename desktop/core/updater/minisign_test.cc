// Signatures made by Debian's minisign (tests/fixtures/desktop/updater):
// each way a package or its signature can be wrong is refused.
#include "desktop/core/updater/minisign.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace zorvane::desktop::minisign {
namespace {

std::string fixture(const std::string& name) {
  return testing::read_file(testing::fixture_path("desktop/updater/" + name));
}

// Every case must first parse; the verdict then comes from verify alone. A case with an empty
// error has to verify, the others have to fail with a message that contains the given text.
TEST(Minisign, VerifiesBothSignatureKindsAndRefusesEveryTampering) {
  auto key = parse_public_key(fixture("test.pub"));
  ASSERT_TRUE(key) << key.error();
  EXPECT_EQ(key_id_hex(key->key_id), "CA7A0DC5E4C0F1A0");  // as the key file's comment names it
  const std::string package = fixture("package.tar.gz");
  ASSERT_FALSE(package.empty());
  std::string flipped = package;
  // Changing one bit keeps the size the same, so these cases can fail only through the content of
  // the package.
  flipped[flipped.size() / 2] ^= 0x01;

  struct Case {
    std::string name;
    std::string signature_file;
    std::string data;
    std::string error;  // empty: verifies
  };
  const std::vector<Case> cases = {
      {"prehashed", "package.tar.gz.minisig", package, ""},
      {"legacy", "package.tar.gz.legacy.minisig", package, ""},
      {"one byte flipped", "package.tar.gz.minisig", flipped, "the signature does not match the file"},
      {"legacy, one byte flipped", "package.tar.gz.legacy.minisig", flipped, "the signature does not match the file"},
      {"other key", "package.tar.gz.other.minisig", package, "not with the trusted key CA7A0DC5E4C0F1A0"},
      {"changed trusted comment", "package.tar.gz.badcomment.minisig", package,
       "the trusted comment's signature does not match"},
  };
  for (const auto& c : cases) {
    auto sig = parse_signature(fixture(c.signature_file));
    // The damaged and foreign signature files are well formed too, so a parse error here is a
    // broken fixture and not the refusal under test.
    ASSERT_TRUE(sig) << c.name << ": " << sig.error();
    auto verified = verify(*key, *sig, c.data);
    if (c.error.empty()) {
      EXPECT_TRUE(verified) << c.name << ": " << verified.error();
    } else {
      ASSERT_FALSE(verified) << c.name;
      EXPECT_NE(verified.error().message().find(c.error), std::string::npos) << c.name << ": " << verified.error();
    }
  }
  // Both files verify above, which does not tell them apart; the flag shows that the two fixtures
  // really cover the two signature kinds.
  auto prehashed = parse_signature(fixture("package.tar.gz.minisig"));
  auto legacy = parse_signature(fixture("package.tar.gz.legacy.minisig"));
  ASSERT_TRUE(prehashed && legacy);
  EXPECT_TRUE(prehashed->prehashed);
  EXPECT_FALSE(legacy->prehashed);
}

TEST(Minisign, RefusesMalformedKeysAndSignatures) {
  EXPECT_FALSE(parse_public_key("untrusted comment: x\nnot base64!\n"));
  // "RWQ=" is valid Base64 for two bytes, so unlike the key above it cannot be refused for its
  // alphabet.
  EXPECT_FALSE(parse_public_key("untrusted comment: x\nRWQ=\n"));  // too short
  std::string sig = fixture("package.tar.gz.minisig");
  EXPECT_FALSE(parse_signature(sig.substr(0, sig.find("trusted comment:"))));  // two lines only
  EXPECT_FALSE(decode_base64("%%%"));
}

}  // namespace
}  // namespace zorvane::desktop::minisign
