/*
 * Extracts a zip archive to a directory, working from an open descriptor on the archive. The sizes
 * the entries declare are summed and checked against a limit before the destination is opened, so
 * a refused archive leaves it untouched. Entries are then handled in archive order, sharing one
 * directory cache and one copy buffer. The first failure ends the run, and nothing here removes
 * what earlier entries wrote.
 */
#include "zorvane/archive/zip_unpacker.h"

#include <fcntl.h>

#include <cstdint>
#include <vector>

#include "zorvane/archive/destination.h"
#include "zorvane/archive/entry_path.h"
#include "zorvane/archive/unpack_limit.h"
#include "zorvane/archive/zip_archive.h"

namespace zorvane::archive {
namespace {

constexpr size_t kCopyBufferSize = 256 * 1024;

// Takes only the cause's message(), so its own path and category give way to `path` and
// FileSystem.
ZorvaneError at(const std::filesystem::path& path, const char* what, const ZorvaneError& cause) {
  return ZorvaneError::file_system(path, std::string(what) + ": " + cause.message());
}

Result<void> copy_entry(ZipEntryReader& reader, int fd, std::vector<uint8_t>& buffer) {
  for (;;) {
    ZORVANE_TRY_ASSIGN(const size_t n, reader.read(buffer));
    if (n == 0) return ok();
    // Only the first n bytes are fresh; the rest of the reused buffer may hold an earlier chunk.
    ZORVANE_TRY(write_all(fd, {buffer.data(), n}));
  }
}

}  // namespace

Result<void> unpack_zip(const std::filesystem::path& archive_path, const std::filesystem::path& dest_path) {
  platform::UniqueFd fd(::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return ZorvaneError::file_system(archive_path, "Failed to open archive: " + errno_text(errno));

  auto archive = ZipArchive::read(fd.get());
  if (!archive) return at(archive_path, "Failed to read zip archive", archive.error());
  // Refused before anything is written: more declared content than the limit.
  uint64_t declared = 0;
  for (const ZipEntry& e : archive->entries()) {
    // The sum saturates instead of wrapping: with 10 left below UINT64_MAX, a size of 20 gives
    // UINT64_MAX, where plain addition would give 9 and pass the limit.
    declared = e.uncompressed_size > UINT64_MAX - declared ? UINT64_MAX : declared + e.uncompressed_size;
  }
  const uint64_t limit = max_unpacked_bytes(archive->file_size());
  if (declared > limit)
    return ZorvaneError::file_system(
        archive_path, "Failed to read zip archive: the entries declare " + std::to_string(declared) + " bytes, more " +
                          std::string(kBeyondUnpackLimit) + std::to_string(limit) + " bytes for an archive of " +
                          std::to_string(archive->file_size()) + " bytes");

  auto dest = Destination::open(dest_path);
  if (!dest) return at(dest_path, "Failed to create extraction directory", dest.error());

  DirectoryCache directories(*dest);
  std::vector<uint8_t> buffer(kCopyBufferSize);
  for (const ZipEntry& entry : archive->entries()) {
    auto reader = archive->open(entry);
    if (!reader) return at(archive_path, "Failed to read zip entry", reader.error());

    const std::vector<std::string> parts = zip_entry_components(entry.name);
    // Used for error texts only; files and directories are created from `parts`.
    const std::filesystem::path target = parts.empty() ? dest_path : dest_path / join_components(parts);
    const bool is_directory = !entry.name.empty() && (entry.name.back() == '/' || entry.name.back() == '\\');
    if (is_directory) {
      auto dir = directories.open(parts, true, 0777);
      if (!dir) return at(target, "Failed to create directory", dir.error());
      continue;
    }
    // Also keeps parts.size() - 1 below from wrapping around.
    if (parts.empty())
      return ZorvaneError::file_system(target, "Failed to create file: the name leaves no file name");
    // For parts {"a", "b", "c.txt"} this opens a/b, and c.txt is then created in it.
    auto parent = directories.open(std::span(parts).first(parts.size() - 1), true, 0777);
    if (!parent) return at(target.parent_path(), "Failed to create parent directory", parent.error());
    auto out = create_file(*parent, parts.back(), 0666);
    if (!out) return at(target, "Failed to create file", out.error());
    if (auto copied = copy_entry(**reader, out->get(), buffer); !copied)
      return at(target, "Failed to extract file", copied.error());
  }
  return ok();
}

}  // namespace zorvane::archive
