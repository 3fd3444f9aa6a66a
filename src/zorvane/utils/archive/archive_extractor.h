// Unpacks a service's source archive (zip or gzip-compressed tar, chosen by
// the end of the file name) into a directory, writing nothing outside it.
#pragma once

#include <filesystem>

#include "zorvane/result.h"

namespace zorvane {

enum class ArchiveFormat { TarGz, Zip };

class ArchiveExtractor {
 public:
  // The kind by the end of the whole path text, case-sensitively:
  // ".tar.gz" and ".tgz" are TarGz, ".zip" is Zip, anything else fails with
  // Binary "Unsupported archive format: {path}".
  static Result<ArchiveFormat> detect_format(const std::filesystem::path& archive);

  // The whole extraction on the calling thread: the kind, then the
  // destination with its missing parents, then the unpacking job.
  static Result<void> extract_blocking(const std::filesystem::path& archive,
                                       const std::filesystem::path& destination);

  // The unpacking jobs themselves; the destination must exist.
  static Result<void> extract_zip_blocking(const std::filesystem::path& archive,
                                           const std::filesystem::path& destination);
  static Result<void> extract_tar_gz_blocking(const std::filesystem::path& archive,
                                              const std::filesystem::path& destination);
};

}  // namespace zorvane
