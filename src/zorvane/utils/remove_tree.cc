// The removal of a directory tree, or of what a directory holds, that stays
// inside it.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "zorvane/utils/files.h"

namespace zorvane {
namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Removes entry `name` of the directory open as `parent`. 0 or an errno.
int remove_entry(int parent, const char* name);

// Empties the directory open as `fd` (which this takes over), all but the
// entry named `keep` when there is one. 0 or an errno.
int empty_directory(int fd, std::string_view keep = {}) {
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    const int e = errno;
    ::close(fd);
    return e;
  }
  // The names first: removing while reading may skip entries.
  std::vector<std::string> names;
  errno = 0;
  while (dirent* d = ::readdir(dir)) {
    if (std::strcmp(d->d_name, ".") != 0 && std::strcmp(d->d_name, "..") != 0 && d->d_name != keep) {
      names.emplace_back(d->d_name);
    }
  }
  int result = errno;
  for (const std::string& name : names) {
    if (result != 0) break;
    result = remove_entry(::dirfd(dir), name.c_str());
  }
  ::closedir(dir);
  return result;
}

int remove_entry(int parent, const char* name) {
  struct stat st {};
  if (::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : errno;
  if (S_ISDIR(st.st_mode)) {
    const int fd = ::openat(parent, name, kDirFlags);
    if (fd >= 0) {
      if (const int e = empty_directory(fd); e != 0) return e;
      if (::unlinkat(parent, name, AT_REMOVEDIR) != 0 && errno != ENOENT) return errno;
      return 0;
    }
    // Replaced by a link (or a file) since the stat: removed as what it is now.
    if (errno != ELOOP && errno != ENOTDIR) return errno == ENOENT ? 0 : errno;
  }
  if (::unlinkat(parent, name, 0) != 0 && errno != ENOENT) return errno;
  return 0;
}

}  // namespace

bool remove_tree_no_follow(const std::filesystem::path& path, std::string& error) {
  std::filesystem::path target = path.lexically_normal();
  if (!target.has_filename() && target.has_parent_path()) target = target.parent_path();  // "dir/"
  const std::filesystem::path parent = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
  const std::filesystem::path leaf = target.filename();
  const int parent_fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parent_fd < 0) {
    if (errno == ENOENT) return true;
    error = std::generic_category().message(errno);
    return false;
  }
  const int e = remove_entry(parent_fd, leaf.c_str());
  ::close(parent_fd);
  if (e != 0) {
    error = std::generic_category().message(e);
    return false;
  }
  return true;
}

bool empty_directory_no_follow(const std::filesystem::path& dir, std::string_view keep, std::string& error) {
  // The one place the path is resolved: links in it (the last component
  // included) lead to the directory that is emptied; below it nothing is
  // followed.
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return true;
    error = std::generic_category().message(errno);
    return false;
  }
  if (const int e = empty_directory(fd, keep); e != 0) {
    error = std::generic_category().message(e);
    return false;
  }
  return true;
}

}  // namespace zorvane
