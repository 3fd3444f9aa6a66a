/*
 * Wraps one inotify descriptor and turns its raw events into changes named by directory path.
 * add() records the path under the watch descriptor the kernel returns, and take() looks each
 * event's descriptor up in that same map, dropping entries as directories go.
 */
#include "zorvane/platform/directory_watch.h"

#include <sys/inotify.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "zorvane/platform/system.h"
#include "zorvane/text.h"

namespace zorvane::platform {
namespace {

constexpr uint32_t kMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE | IN_ATTRIB |
                           IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

}  // namespace

Result<std::unique_ptr<DirectoryWatch>> DirectoryWatch::create() {
  UniqueFd fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!fd) return ZorvaneError::platform("Cannot watch directories: " + describe_errno(errno));
  return std::unique_ptr<DirectoryWatch>(new DirectoryWatch(std::move(fd)));
}

Result<bool> DirectoryWatch::add(const std::filesystem::path& dir) {
  const int wd = ::inotify_add_watch(fd_.get(), dir.c_str(), kMask);
  // IN_ONLYDIR makes the kernel refuse a plain file with ENOTDIR, so a file and a missing path
  // both give false.
  if (wd < 0 && (errno == ENOENT || errno == ENOTDIR)) return false;
  if (wd < 0) return ZorvaneError::platform(fmt::format("Cannot watch {}: {}", display_path(dir), describe_errno(errno)));
  // The kernel returns the same descriptor for a directory already watched, so a second path to it
  // replaces the first in later notices.
  dirs_.insert_or_assign(wd, dir);
  return true;
}

DirectoryWatch::Notices DirectoryWatch::take() {
  Notices out;
  // Room for many events at once; each read hands out whole events only.
  alignas(inotify_event) char buffer[16 * 1024];
  while (true) {
    const ssize_t n = ::read(fd_.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // EAGAIN: nothing more queued
    for (std::size_t at = 0; at < static_cast<std::size_t>(n);) {
      inotify_event event{};
      std::memcpy(&event, buffer + at, sizeof event);
      const char* name = buffer + at + sizeof event;
      // Advanced before any continue below, so a skipped event cannot be read again. With a
      // 16-byte header and the name "svc" padded to 16, this moves on by 32.
      at += sizeof event + event.len;
      // Tested before the lookup, since an overflow event belongs to no watch (its wd is -1).
      if ((event.mask & IN_Q_OVERFLOW) != 0) {
        out.overflow = true;
        continue;
      }
      const auto dir = dirs_.find(event.wd);
      if (dir == dirs_.end()) continue;
      if ((event.mask & IN_IGNORED) != 0) {
        // The watch is gone with its directory (a removal told already).
        dirs_.erase(dir);
        continue;
      }
      // event.len counts the zero padding after the name; strnlen cuts it off.
      Change change{dir->second, event.len > 0 ? std::string(name, ::strnlen(name, event.len)) : std::string()};
      change.gone = (event.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) != 0;
      change.is_dir = (event.mask & IN_ISDIR) != 0;
      if ((event.mask & IN_MOVE_SELF) != 0) {
        // Moved away, it would go on reporting under its old name.
        ::inotify_rm_watch(fd_.get(), event.wd);
        // The change already holds its copy of the path. Events still queued for this descriptor,
        // the IN_IGNORED that the removal causes among them, find no entry and are dropped.
        dirs_.erase(dir);
      }
      out.changes.push_back(std::move(change));
    }
  }
  return out;
}

}  // namespace zorvane::platform
