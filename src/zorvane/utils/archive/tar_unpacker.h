// Unpacks the tar archive held in the first gzip member of a file by the
// extractor's tar rules.
#pragma once

#include <filesystem>

#include "zorvane/result.h"

namespace zorvane::archive {

// Every failure is the extractor's finished error (its path and message).
Result<void> unpack_tar_gz(const std::filesystem::path& archive, const std::filesystem::path& destination);

}  // namespace zorvane::archive
