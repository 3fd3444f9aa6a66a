// Unpacks the tar archive held in the first gzip member of a file by the
// extractor's tar rules.
#pragma once

#include <filesystem>

#include "zorvane/archive/unpack_limit.h"
#include "zorvane/result.h"

namespace zorvane::archive {

// Every failure is the extractor's finished error (its path and message).
// `limit` maps the archive's size to the most bytes its tar stream may hold.
Result<void> unpack_tar_gz(const std::filesystem::path& archive, const std::filesystem::path& destination,
                           uint64_t (*limit)(uint64_t) = max_unpacked_bytes);

}  // namespace zorvane::archive
