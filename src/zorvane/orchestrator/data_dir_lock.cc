/*
 * Takes an flock on a file in the data directory and records the holder's pid there, so that a
 * refused caller can say who is in the way. Both acquire and renew go through lock_file, which
 * makes the directory, opens the file, locks it and only then writes to it. The lock lives as long
 * as the descriptor returned, so whoever owns that UniqueFd owns the lock.
 */
#include "zorvane/orchestrator/data_dir_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <string>
#include <system_error>

#include "zorvane/utils/files.h"

namespace zorvane::orchestrator {
namespace fs = std::filesystem;

namespace {

std::string system_text(int error) { return std::generic_category().message(error); }

ZorvaneError lock_failed(const fs::path& file, int error) {
  return ZorvaneError::file_system(file, "Failed to lock the data directory: " + system_text(error));
}

// The pid the holder wrote, or "unknown" while it has not written it yet.
std::string holder_pid(int fd) {
  char buf[32] = {};
  const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  long pid = 0;
  if (n <= 0) return "unknown";
  // Parsing stops at the newline that follows the pid.
  const auto [end, ec] = std::from_chars(buf, buf + n, pid);
  if (ec != std::errc() || pid <= 0 || end == buf) return "unknown";
  return std::to_string(pid);
}

// Opens (creating) the lock file and takes the lock without waiting.
Result<platform::UniqueFd> lock_file(const fs::path& data_dir) {
  std::error_code ec;
  const fs::path file = data_dir / DataDirLock::kFileName;
  if (!create_private_directories(data_dir, ec)) return lock_failed(file, ec.value());
  // No O_TRUNC: the file may still belong to a holder whose pid must stay readable. O_NOFOLLOW
  // makes the open fail when the lock file's own name is a symbolic link.
  platform::UniqueFd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, kPrivateFileMode));
  if (!fd.valid()) return lock_failed(file, errno);
  int locked = -1;
  do {
    locked = ::flock(fd.get(), LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) {
    if (errno != EWOULDBLOCK) return lock_failed(file, errno);
    fs::path shown = fs::absolute(data_dir, ec);
    if (ec) shown = data_dir;
    return ZorvaneError::state(fmt::format("Data directory '{}' is in use by another orchestrator (pid {})",
                                           shown.lexically_normal().native(), holder_pid(fd.get())));
  }
  // Ours now: the pid replaces whatever an earlier holder left.
  std::string error;
  const std::string pid = std::to_string(::getpid()) + "\n";
  // Without this a shorter pid would leave the tail of a longer one: 123 written over 45678 would
  // keep the 8 on a second line.
  if (::ftruncate(fd.get(), 0) != 0) return lock_failed(file, errno);
  if (::lseek(fd.get(), 0, SEEK_SET) != 0 || !write_all(fd.get(), pid, error)) {
    return ZorvaneError::file_system(file, "Failed to lock the data directory: " + error);
  }
  return fd;
}

}  // namespace

DataDirLock::DataDirLock(fs::path data_dir, platform::UniqueFd fd) : data_dir_(std::move(data_dir)), fd_(std::move(fd)) {}

Result<std::unique_ptr<DataDirLock>> DataDirLock::acquire(const fs::path& data_dir) {
  ZORVANE_TRY_ASSIGN(platform::UniqueFd fd, lock_file(data_dir));
  return std::make_unique<DataDirLock>(data_dir, std::move(fd));
}

Result<void> DataDirLock::renew() {
  struct stat held {};
  struct stat now {};
  const fs::path file = data_dir_ / kFileName;
  // Device and inode together identify the file. The same file must not be locked again: flock
  // treats a second open of it as a rival even within one process, so lock_file would refuse its
  // own holder.
  if (::fstat(fd_.get(), &held) == 0 && ::stat(file.c_str(), &now) == 0 && held.st_dev == now.st_dev &&
      held.st_ino == now.st_ino) {
    return ok();
  }
  ZORVANE_TRY_ASSIGN(platform::UniqueFd fd, lock_file(data_dir_));
  // Reached only with the new lock in hand; a failure above leaves the old descriptor in place.
  fd_ = std::move(fd);
  return ok();
}

}  // namespace zorvane::orchestrator
