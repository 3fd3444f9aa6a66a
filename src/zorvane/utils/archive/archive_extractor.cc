/*
 * Picks an unpacker from the end of the archive's name, prepares the destination and hands both
 * paths on. The content is not looked at here, so a misnamed file goes to the unpacker its name
 * selects. Calling an unpacking job directly skips the preparation of the directory.
 */
#include "zorvane/utils/archive/archive_extractor.h"

#include <system_error>

#include "zorvane/utils/archive/tar_unpacker.h"
#include "zorvane/utils/archive/zip_unpacker.h"
#include "zorvane/utils/text.h"

namespace zorvane {

Result<ArchiveFormat> ArchiveExtractor::detect_format(const std::filesystem::path& archive) {
  // Bytes that are not UTF-8 become U+FFFD, which leaves the ASCII endings intact and the error
  // message printable.
  const std::string text = display_path(archive);
  if (text.ends_with(".tar.gz") || text.ends_with(".tgz")) return ArchiveFormat::TarGz;
  if (text.ends_with(".zip")) return ArchiveFormat::Zip;
  return ZorvaneError::binary("Unsupported archive format: " + text);
}

Result<void> ArchiveExtractor::extract_blocking(const std::filesystem::path& archive,
                                                const std::filesystem::path& destination) {
  // The name is judged before anything is created, so an unsupported archive leaves no new
  // directory behind.
  ZORVANE_TRY_ASSIGN(const ArchiveFormat format, detect_format(archive));
  std::error_code ec;
  // A directory that already exists is no error.
  std::filesystem::create_directories(destination, ec);
  if (ec) return ZorvaneError::file_system(destination, "Failed to create extraction directory: " + ec.message());
  return format == ArchiveFormat::TarGz ? extract_tar_gz_blocking(archive, destination)
                                        : extract_zip_blocking(archive, destination);
}

Result<void> ArchiveExtractor::extract_zip_blocking(const std::filesystem::path& archive,
                                                    const std::filesystem::path& destination) {
  return archive::unpack_zip(archive, destination);
}

Result<void> ArchiveExtractor::extract_tar_gz_blocking(const std::filesystem::path& archive,
                                                       const std::filesystem::path& destination) {
  return archive::unpack_tar_gz(archive, destination);
}

}  // namespace zorvane
