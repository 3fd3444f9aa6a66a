// Unpacks a service's source archive (zip or gzip-compressed tar, chosen by
// the end of the file name) into a directory, writing nothing outside it.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <filesystem>

#include "zorvane/result.h"

namespace zorvane::archive {

enum class ArchiveFormat { TarGz, Zip };

class ArchiveExtractor {
 public:
  // The kind by the end of the whole path text, case-sensitively:
  // ".tar.gz" and ".tgz" are TarGz, ".zip" is Zip, anything else fails with
  // Binary "Unsupported archive format: {path}".
  static Result<ArchiveFormat> detect_format(const std::filesystem::path& archive);

  // Unpacks archive into destination: the kind is checked on the caller's
  // task (an unsupported name creates nothing), then the destination with its
  // missing parents and the unpacking run as jobs on the blocking pool. A job
  // that throws, or whose wait is cancelled, gives Process
  // "Task join error: {cause}".
  static boost::asio::awaitable<Result<void>> extract(std::filesystem::path archive,
                                                      std::filesystem::path destination);
  // One unpacking job on the blocking pool each; the destination must exist.
  static boost::asio::awaitable<Result<void>> extract_zip(std::filesystem::path archive,
                                                          std::filesystem::path destination);
  static boost::asio::awaitable<Result<void>> extract_tar_gz(std::filesystem::path archive,
                                                             std::filesystem::path destination);

  // The same extraction wholly on the calling thread.
  static Result<void> extract_blocking(const std::filesystem::path& archive,
                                       const std::filesystem::path& destination);

  // The unpacking jobs themselves; the destination must exist.
  static Result<void> extract_zip_blocking(const std::filesystem::path& archive,
                                           const std::filesystem::path& destination);
  static Result<void> extract_tar_gz_blocking(const std::filesystem::path& archive,
                                              const std::filesystem::path& destination);
};

}  // namespace zorvane::archive
