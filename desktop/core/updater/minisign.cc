/*
 * Reads minisign key and signature files and checks data against them. Both parsers split the text
 * into lines, decode the Base64 ones and copy fixed byte ranges into PublicKey or Signature,
 * refusing a wrong line count, length or algorithm mark. verify takes the two parsed values and
 * checks the key id, then the signature over the data, then the one over the trusted comment,
 * stopping at the first mismatch. The public functions that decode or verify first make sure that
 * libsodium has started.
 */
#include "desktop/core/updater/minisign.h"

#include <fmt/format.h>
#include <sodium.h>

#include <cstring>
#include <vector>

namespace zorvane::desktop::minisign {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

// sodium_init returns 0 on success, 1 when it was already initialised and -1 on failure, hence the
// test for >= 0. The static runs it once, even with several threads calling, and a failure is
// remembered for the life of the process.
bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// The lines are views into `text`, which must outlive them. Empty lines at the end are dropped but
// those in between are kept, so "a\r\n\nb\n\n" gives "a", "", "b", and a stray blank line still
// upsets the parsers' line counts.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

Result<std::vector<std::uint8_t>> base64_bytes(std::string_view text) {
  // Base64 turns four characters into at most three bytes, so the text's length is always room
  // enough; the resize below cuts it to the decoded length.
  std::vector<std::uint8_t> out(text.size());
  std::size_t len = 0;
  const char* end = nullptr;
  // When given an end pointer, libsodium reports success even if it stopped at a foreign
  // character, so the end has to be compared with the end of the text. No characters are ignored,
  // so a space or line feed inside the text is refused.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return ZorvaneError::binary("not valid Base64");
  }
  out.resize(len);
  return out;
}

}  // namespace

std::string key_id_hex(const std::array<std::uint8_t, 8>& id) {
  std::string out;
  // Counts down from the last byte: 01 02 03 04 05 06 07 08 becomes "0807060504030201". The test
  // comes before the decrement takes effect, so the unsigned index never wraps inside the body.
  for (std::size_t i = id.size(); i-- > 0;) out += fmt::format("{:02X}", id[i]);
  return out;
}

// Trailing blanks and line ends are cut first because base64_bytes would refuse them.
Result<std::string> decode_base64(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.remove_suffix(1);
  if (!sodium_ready()) return ZorvaneError::binary("the cryptography library cannot start");
  ZORVANE_TRY_ASSIGN(auto bytes, base64_bytes(text));
  return std::string(bytes.begin(), bytes.end());
}

Result<PublicKey> parse_public_key(std::string_view file_text) {
  if (!sodium_ready()) return ZorvaneError::binary("the cryptography library cannot start");
  auto lines = lines_of(file_text);
  if (!lines.empty() && lines.front().rfind(kUntrusted, 0) == 0) lines.erase(lines.begin());
  if (lines.size() != 1) return ZorvaneError::binary("invalid public key: expected one key line");
  auto bytes = base64_bytes(lines.front());
  // 2 bytes of algorithm, 8 of key id and 32 of key make 42, or 56 Base64 characters. The copies
  // below read fixed offsets, so this check must come before them.
  if (!bytes || bytes->size() != 42) return ZorvaneError::binary("invalid public key: the key line is malformed");
  if ((*bytes)[0] != 'E' || (*bytes)[1] != 'd') return ZorvaneError::binary("invalid public key: unknown algorithm");
  PublicKey key;
  std::memcpy(key.key_id.data(), bytes->data() + 2, 8);
  std::memcpy(key.key.data(), bytes->data() + 10, 32);
  return key;
}

Result<Signature> parse_signature(std::string_view file_text) {
  if (!sodium_ready()) return ZorvaneError::binary("the cryptography library cannot start");
  const auto lines = lines_of(file_text);
  if (lines.size() != 4 || lines[0].rfind(kUntrusted, 0) != 0 || lines[2].rfind(kTrusted, 0) != 0) {
    return ZorvaneError::binary("invalid signature: expected four lines with an untrusted and a trusted comment");
  }
  auto sig = base64_bytes(lines[1]);
  // 2 + 8 + 64 bytes; as with the key, the exact size is what keeps the fixed-offset reads below
  // in bounds.
  if (!sig || sig->size() != 74) return ZorvaneError::binary("invalid signature: the signature line is malformed");
  Signature out;
  if ((*sig)[0] == 'E' && (*sig)[1] == 'd') {
    out.prehashed = false;
  } else if ((*sig)[0] == 'E' && (*sig)[1] == 'D') {
    out.prehashed = true;
  } else {
    return ZorvaneError::binary("invalid signature: unknown algorithm");
  }
  std::memcpy(out.key_id.data(), sig->data() + 2, 8);
  std::memcpy(out.signature.data(), sig->data() + 10, 64);
  // The prefix, with its one space, is left out because the global signature covers just the text
  // behind it.
  out.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  auto global = base64_bytes(lines[3]);
  if (!global || global->size() != 64) return ZorvaneError::binary("invalid signature: the global signature is malformed");
  std::memcpy(out.global_signature.data(), global->data(), 64);
  return out;
}

Result<void> verify(const PublicKey& key, const Signature& signature, std::string_view data) {
  if (!sodium_ready()) return ZorvaneError::binary("the cryptography library cannot start");
  // Compared first so that a file signed with another key gets a message naming both ids instead
  // of a plain mismatch.
  if (key.key_id != signature.key_id) {
    return ZorvaneError::binary(fmt::format("the signature was made with key {}, not with the trusted key {}",
                                            key_id_hex(signature.key_id), key_id_hex(key.key_id)));
  }
  std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
  const auto* message = reinterpret_cast<const unsigned char*>(data.data());
  std::size_t message_len = data.size();
  if (signature.prehashed) {
    // BLAKE2b's output depends on the requested length, so the full 64 bytes must be asked for to
    // get the digest that was signed.
    crypto_generichash(digest.data(), digest.size(), message, message_len, nullptr, 0);
    message = digest.data();
    message_len = digest.size();
  }
  if (crypto_sign_verify_detached(signature.signature.data(), message, message_len, key.key.data()) != 0) {
    return ZorvaneError::binary("the signature does not match the file");
  }
  // Built with an explicit length because signature bytes may include zeros. For a comment of 20
  // characters the signed message is 84 bytes.
  std::string global(reinterpret_cast<const char*>(signature.signature.data()), signature.signature.size());
  global += signature.trusted_comment;
  // Checked over the raw bytes in both modes; `prehashed` concerns the file's own signature alone.
  if (crypto_sign_verify_detached(signature.global_signature.data(), reinterpret_cast<const unsigned char*>(global.data()),
                                  global.size(), key.key.data()) != 0) {
    return ZorvaneError::binary("the trusted comment's signature does not match");
  }
  return ok();
}

}  // namespace zorvane::desktop::minisign
