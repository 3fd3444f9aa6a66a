#include "zorvane/manifest/digest.h"

#include <sodium.h>

#include <cstdlib>

namespace zorvane::manifest {

// libsodium's SHA-256 is plain code over a caller-owned state. OpenSSL's EVP
// digests would serve as well, but their first use loads the configuration
// and brings up the provider machinery, which maps about 2 MB of library code
// into every process that ever computes a fingerprint (each reconciliation
// pass does) - for digests of a few hundred bytes.
struct Sha256::Context {
  crypto_hash_sha256_state state;
};

namespace {

// sodium_init picks the library's implementations once; it fails only when
// the process cannot read entropy, and then no digest is returned at all.
void ensure_sodium() {
  static const bool ready = sodium_init() >= 0;
  if (!ready) std::abort();
}

}  // namespace

Sha256::Sha256() : ctx_(std::make_unique<Context>()) {
  ensure_sodium();
  crypto_hash_sha256_init(&ctx_->state);
}

Sha256::~Sha256() = default;

void Sha256::update(std::string_view bytes) {
  if (bytes.empty()) return;
  crypto_hash_sha256_update(&ctx_->state, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

std::array<std::uint8_t, 32> Sha256::finish() {
  static_assert(crypto_hash_sha256_BYTES == 32);
  std::array<std::uint8_t, 32> digest{};
  crypto_hash_sha256_final(&ctx_->state, digest.data());
  return digest;
}

std::string to_hex(const std::uint8_t* bytes, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(size * 2, '0');
  for (std::size_t i = 0; i < size; ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0F];
  }
  return out;
}

}  // namespace zorvane::manifest
