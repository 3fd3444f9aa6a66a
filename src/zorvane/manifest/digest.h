// SHA-256 digests (libsodium) as the manifest model's fingerprints use them.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace zorvane::manifest {

// Fed piece by piece; nothing is added between pieces.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view bytes);
  // The 32-byte digest; the object is spent afterwards.
  std::array<std::uint8_t, 32> finish();

 private:
  struct Context;
  std::unique_ptr<Context> ctx_;
};

// Lower-case hexadecimal, two digits per byte, high-order half first.
std::string to_hex(const std::uint8_t* bytes, std::size_t size);

}  // namespace zorvane::manifest
