/*
 * Picks an unpacker from the archive's name and runs it, either on the blocking pool or on the
 * calling thread. Both routes settle the format first, then create the destination, then unpack,
 * and the first failure ends the sequence. The pool route passes each job's result through one
 * helper that turns failures of the pool itself into join errors. No state is kept between calls.
 */
#include "zorvane/archive/archive_extractor.h"

#include <system_error>

#include "zorvane/archive/tar_unpacker.h"
#include "zorvane/archive/zip_unpacker.h"
#include "zorvane/runtime/errors.h"
#include "zorvane/runtime/run_blocking.h"
#include "zorvane/text.h"

namespace zorvane::archive {
namespace {

// A directory that already exists is no error, so unpacking into an existing destination goes
// ahead. Failures come back through the error code and carry the path.
Result<void> create_destination(const std::filesystem::path& destination) {
  std::error_code ec;
  std::filesystem::create_directories(destination, ec);
  if (ec) return ZorvaneError::file_system(destination, "Failed to create extraction directory: " + ec.message());
  return ok();
}

// The pool's own failures (an exception escaping the job, a cancelled wait)
// become join errors; the jobs themselves return only Binary and FileSystem
// errors, which pass unchanged.
Result<void> joined(Result<void> result) {
  // A Platform error with the message "boom" becomes a Process error "Task join error: boom"; a
  // Binary error from an unpacker comes back as it was.
  if (!result.ok() && (result.error().kind() == ErrorKind::Platform || runtime::is_cancelled(result.error())))
    return ZorvaneError::process("Task join error: " + result.error().message());
  return result;
}

}  // namespace

boost::asio::awaitable<Result<void>> ArchiveExtractor::extract(std::filesystem::path archive,
                                                               std::filesystem::path destination) {
  auto format = detect_format(archive);
  if (!format) co_return std::move(format).error();
  // The job captures its own copy, since the path is needed again for the unpacking step.
  auto create = [destination] { return create_destination(destination); };
  // Awaited to its end before the unpacking job is started, because that job needs the directory
  // in place.
  Result<void> created = joined(co_await runtime::run_blocking(create));
  if (!created) co_return created;
  if (format.value() == ArchiveFormat::TarGz) co_return co_await extract_tar_gz(archive, destination);
  co_return co_await extract_zip(archive, destination);
}

boost::asio::awaitable<Result<void>> ArchiveExtractor::extract_zip(std::filesystem::path archive,
                                                                   std::filesystem::path destination) {
  // Both paths are captured by value, so the job on the pool thread reads nothing from this
  // coroutine's parameters.
  auto job = [archive, destination] { return extract_zip_blocking(archive, destination); };
  co_return joined(co_await runtime::run_blocking(job));
}

boost::asio::awaitable<Result<void>> ArchiveExtractor::extract_tar_gz(std::filesystem::path archive,
                                                                      std::filesystem::path destination) {
  auto job = [archive, destination] { return extract_tar_gz_blocking(archive, destination); };
  co_return joined(co_await runtime::run_blocking(job));
}

Result<ArchiveFormat> ArchiveExtractor::detect_format(const std::filesystem::path& archive) {
  const std::string text = display_path(archive);
  // Only the name is looked at, not the contents: "a.tgz" is TarGz, while "a.gz", "a.tar" and
  // "A.ZIP" are all refused.
  if (text.ends_with(".tar.gz") || text.ends_with(".tgz")) return ArchiveFormat::TarGz;
  if (text.ends_with(".zip")) return ArchiveFormat::Zip;
  return ZorvaneError::binary("Unsupported archive format: " + text);
}

Result<void> ArchiveExtractor::extract_blocking(const std::filesystem::path& archive,
                                                const std::filesystem::path& destination) {
  // Returns the error of an unsupported name before the next step can create a directory.
  ZORVANE_TRY_ASSIGN(const ArchiveFormat format, detect_format(archive));
  ZORVANE_TRY(create_destination(destination));
  // No pool is involved, so the unpacker's result is returned without joined(), and an exception
  // from it reaches the caller instead of becoming a join error.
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

}  // namespace zorvane::archive
