// Unpacks a zip archive into a destination by the extractor's zip rules.
#pragma once

#include <filesystem>

#include "zorvane/result.h"

namespace zorvane::archive {

// Every failure is the extractor's finished error (its path and message).
Result<void> unpack_zip(const std::filesystem::path& archive, const std::filesystem::path& destination);

}  // namespace zorvane::archive
