/*
 * Checks the settings from cheapest to most intrusive: texts and numbers first, then the disk, so
 * a mistyped duration leaves no directory behind. Creating and probing are separate passes over
 * both directories, and a failed system call comes back as a file system error that names the
 * directory.
 */
#include "zorvane/reconciler/state/reconciler_config.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "zorvane/text.h"
#include "zorvane/utils/duration.h"
#include "zorvane/utils/files.h"

namespace zorvane::reconciler {
namespace {

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

Result<void> ensure_directory(const std::filesystem::path& dir, std::string_view what) {
  std::error_code ec;
  // A plain file also counts as existing and passes here; opening the probe below it then fails
  // with "Not a directory".
  if (std::filesystem::exists(dir, ec)) return ok();
  if (!create_private_directories(dir, ec)) return ZorvaneError::file_system(dir, fmt::format("Failed to create {} directory: {}", what, ec.message()));
  return ok();
}

// Writes the four bytes "test" to ".zorvane_test" in the directory and removes
// the file again. A probe whose removal fails stays in place.
Result<void> probe_writable(const std::filesystem::path& dir, std::string_view what) {
  const std::filesystem::path probe = dir / ".zorvane_test";
  auto not_writable = [&](int err) {
    return ZorvaneError::file_system(dir, fmt::format("{} directory is not writable: {}", what, errno_text(err)));
  };
  // O_TRUNC lets a probe left by an earlier run be reused instead of failing the check.
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kPrivateFileMode);
  if (fd < 0) return not_writable(errno);
  std::string_view rest = "test";
  // A write may take fewer bytes than asked: after 3 of 4, the loop goes on with the last one. An
  // interrupted write is tried again.
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Read before close, which may overwrite errno; a write of 0 bytes sets none, so EIO stands
      // in.
      const int err = n < 0 ? errno : EIO;
      ::close(fd);
      return not_writable(err);
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // Some file systems report a failed write only at close.
  if (::close(fd) != 0) return not_writable(errno);
  if (::unlink(probe.c_str()) != 0) {
    return ZorvaneError::file_system(dir, "Failed to remove test file: " + errno_text(errno));
  }
  return ok();
}

}  // namespace

std::optional<std::chrono::nanoseconds> ReconcilerConfig::reconcile_interval_duration(std::string* error) const {
  return parse_duration(reconcile_interval, error);
}

std::optional<std::chrono::nanoseconds> ReconcilerConfig::forced_shutdown_timeout_duration(std::string* error) const {
  return parse_duration(forced_shutdown_timeout, error);
}

Result<void> ReconcilerConfig::validate() const {
  std::string why;
  if (!reconcile_interval_duration(&why)) {
    return ZorvaneError::config(fmt::format("Invalid reconcile_interval '{}': {}", reconcile_interval, why));
  }
  if (!forced_shutdown_timeout_duration(&why)) {
    return ZorvaneError::config(fmt::format("Invalid forced_shutdown_timeout '{}': {}", forced_shutdown_timeout, why));
  }
  if (max_parallel_downloads == 0) return ZorvaneError::config("max_parallel_downloads must be greater than 0");
  // Both directories are made before either is probed, since the probe's open creates a file but
  // not its parents.
  ZORVANE_TRY(ensure_directory(data_dir, "data"));
  ZORVANE_TRY(ensure_directory(cache_dir, "cache"));
  ZORVANE_TRY(probe_writable(data_dir, "Data"));
  ZORVANE_TRY(probe_writable(cache_dir, "Cache"));
  return ok();
}

std::string ReconcilerConfig::debug_string() const {
  // Doubled braces print as single ones.
  return fmt::format(
      "ReconcilerConfig {{ reconcile_interval: {}, data_dir: {}, cache_dir: {}, max_parallel_downloads: {}, "
      "forced_shutdown_timeout: {} }}",
      debug_quoted(reconcile_interval), debug_quoted(data_dir.native()), debug_quoted(cache_dir.native()),
      max_parallel_downloads, debug_quoted(forced_shutdown_timeout));
}

}  // namespace zorvane::reconciler
