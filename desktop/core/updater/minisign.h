// Minisign keys and signatures, verified with libsodium's Ed25519.
//
// Public key file: an "untrusted comment:" line, then the Base64 of
// "Ed" + key id (8 bytes) + public key (32 bytes).
// Signature file: an "untrusted comment:" line; the Base64 of the algorithm
// ("Ed": the signature is over the file itself; "ED": over its BLAKE2b-512
// digest) + key id (8 bytes) + signature (64 bytes); a "trusted comment: "
// line; and the Base64 of the global signature (64 bytes) over the
// signature bytes followed by the trusted comment's text.
//
// verify() succeeds only when the key ids agree, the signature holds over
// the data and the global signature holds over signature and comment. Errors
// (all Binary, the message bare): "invalid public key: {why}", "invalid
// signature: {why}", "the signature was made with key {hex}, not with the
// trusted key {hex}", "the signature does not match the file",
// "the trusted comment's signature does not match".
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "zorvane/result.h"

namespace zorvane::desktop::minisign {

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct Signature {
  bool prehashed = false;  // "ED"
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};
};

// The text of a public key file (comment line optional).
Result<PublicKey> parse_public_key(std::string_view file_text);
// The text of a signature file.
Result<Signature> parse_signature(std::string_view file_text);
// The Base64 decoding of a setting or document field that holds a whole file.
Result<std::string> decode_base64(std::string_view text);

Result<void> verify(const PublicKey& key, const Signature& signature, std::string_view data);

// The key id as minisign prints it: 16 upper-case hex digits, last byte first.
std::string key_id_hex(const std::array<std::uint8_t, 8>& id);

}  // namespace zorvane::desktop::minisign
