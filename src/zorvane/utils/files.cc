/*
 * Wraps POSIX calls to read whole text files, write buffers, sync directories and create private
 * ones. Failure is a false return plus a reason in an out parameter: a text, or a std::error_code
 * when creating directories. Reading checks type and size on the open descriptor, then collects
 * chunks and validates the result last.
 */
#include "zorvane/utils/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "zorvane/text.h"

namespace zorvane {
namespace {

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

}  // namespace

bool read_utf8_file(const std::filesystem::path& path, std::string& out, std::string& error,
                    const ReadTextOptions& options) {
  // The system would read the path only up to its first NUL: another file.
  if (path.native().find('\0') != std::string::npos) {
    error = "path contains a NUL byte";
    return false;
  }
  int flags = O_RDONLY | O_CLOEXEC;
  if (!options.follow_symlinks) flags |= O_NOFOLLOW;
  // Opening a FIFO for reading would wait for a writer; without blocking the
  // open returns at once and the type test below refuses it.
  if (options.regular_only) flags |= O_NONBLOCK;
  const int fd = ::open(path.c_str(), flags);
  if (fd < 0) {
    error = errno_text(errno);
    return false;
  }
  // The argument is built before the body runs, so errno is turned into text before close can
  // change it.
  auto fail = [&](std::string why) {
    ::close(fd);
    error = std::move(why);
    return false;
  };
  if (options.regular_only || options.max_bytes) {
    // Asks the descriptor, not the path, so the file checked is the file read even if the name is
    // replaced meanwhile.
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail(errno_text(errno));
    if (options.regular_only && !S_ISREG(st.st_mode)) return fail("not a regular file");
    if (options.max_bytes && static_cast<std::uint64_t>(st.st_size) > *options.max_bytes) {
      return fail(fmt::format("file is larger than {} bytes", *options.max_bytes));
    }
  }
  // Earlier failures leave the caller's string untouched; later ones can leave partial or invalid
  // text in it.
  out.clear();
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_text(errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    // A file that grows while it is read is held to the same limit.
    if (options.max_bytes && out.size() > *options.max_bytes) {
      return fail(fmt::format("file is larger than {} bytes", *options.max_bytes));
    }
  }
  ::close(fd);
  // Checked on the whole text because a multi-byte character may straddle two reads.
  if (!is_valid_utf8(out)) {
    error = "stream did not contain valid UTF-8";
    return false;
  }
  return true;
}

bool write_all(int fd, std::string_view bytes, std::string& error) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = errno_text(errno);
      return false;
    }
    // Without this exit a write that takes nothing would loop forever.
    if (n == 0) {
      error = "failed to write whole buffer";
      return false;
    }
    // A write may be short: if 4 of 10 bytes go out, the next pass offers the remaining 6.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool sync_directory(const std::filesystem::path& dir, std::string& error) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    error = errno_text(errno);
    return false;
  }
  const bool synced = ::fsync(fd) == 0;
  if (!synced) error = errno_text(errno);
  ::close(fd);
  return synced;
}

bool create_private_directories(const std::filesystem::path& dir, std::error_code& ec) {
  ec.clear();
  std::filesystem::path target = dir.lexically_normal();
  if (!target.has_filename() && target.has_parent_path()) target = target.parent_path();  // "dir/"
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return true;
    ec = std::error_code(EEXIST, std::generic_category());
    return false;
  }
  if (errno != ENOENT) {
    ec = std::error_code(errno, std::generic_category());
    return false;
  }
  const std::filesystem::path parent = target.parent_path();
  // With only /a present, /a/b/c first recurses to make /a/b. An empty parent (a bare relative
  // name) or a parent equal to the target ends the recursion.
  if (!parent.empty() && parent != target && !create_private_directories(parent, ec)) return false;
  if (::mkdir(target.c_str(), kPrivateDirectoryMode) == 0) return true;
  // Saved now because the stat below may overwrite errno.
  const int made_error = errno;
  // Made by someone else meanwhile is as good as made here.
  if (made_error == EEXIST && ::stat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
  ec = std::error_code(made_error, std::generic_category());
  return false;
}

}  // namespace zorvane
