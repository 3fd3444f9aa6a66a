// How far an archive may expand. A service archive unpacks to a few times
// its own size; an archive that declares (or turns out to hold) far more
// than the limit is refused, so a small zip bomb cannot fill the disk.
#pragma once

#include <cstdint>
#include <limits>

namespace zorvane::archive {

inline constexpr uint64_t kUnpackFloor = uint64_t{1} << 30;  // 1 GiB, whatever the archive's size
inline constexpr uint64_t kUnpackRatio = 100;

// The most bytes an archive of archive_size bytes may unpack to.
constexpr uint64_t max_unpacked_bytes(uint64_t archive_size) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  if (archive_size > (kMax - kUnpackFloor) / kUnpackRatio) return kMax;
  return kUnpackFloor + kUnpackRatio * archive_size;
}


}  // namespace zorvane::archive
