#include "zorvane/utils/uuid.h"

#include <sodium.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <random>

namespace zorvane {

std::string new_uuid_v4() {
  std::array<std::uint8_t, 16> b{};
  // Straight from the kernel's generator: no library state to set up on
  // whichever thread asks first (a blocking-pool thread, most often).
  // Practically never fails; then libsodium's generator, which is as strong
  // (the ids also serve as per-process secrets) and reads /dev/urandom when
  // the system call is missing, and only when that cannot be set up the
  // standard library's device.
  if (::getentropy(b.data(), b.size()) != 0) {
    if (::sodium_init() >= 0) {
      ::randombytes_buf(b.data(), b.size());
    } else {
      std::random_device rd;
      for (auto& byte : b) byte = static_cast<std::uint8_t>(rd());
    }
  }
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 0x0f];
  }
  return out;
}

}  // namespace zorvane
