// How far an archive may expand. A service archive unpacks to a few times
// its own size; an archive that declares (or turns out to hold) far more
// than the limit is refused, so a small zip bomb cannot fill the disk.
#pragma once

#include <cstdint>
#include <limits>
#include <string_view>

#include "zorvane/error.h"

namespace zorvane::archive {

// What every refusal of an archive for its size says, before the limit
// ("... more than the limit of N bytes ...", "... larger than the limit of N
// bytes ..."). Such a refusal is the archive's own: the same archive is
// refused again, however often it is unpacked.
inline constexpr std::string_view kBeyondUnpackLimit = "than the limit of ";

inline bool is_beyond_unpack_limit(const ZorvaneError& error) {
  return error.message().find(kBeyondUnpackLimit) != std::string_view::npos;
}

inline constexpr uint64_t kUnpackFloor = uint64_t{1} << 30;  // 1 GiB, whatever the archive's size
inline constexpr uint64_t kUnpackRatio = 100;

// The most bytes an archive of archive_size bytes may unpack to.
constexpr uint64_t max_unpacked_bytes(uint64_t archive_size) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  if (archive_size > (kMax - kUnpackFloor) / kUnpackRatio) return kMax;
  return kUnpackFloor + kUnpackRatio * archive_size;
}


}  // namespace zorvane::archive
