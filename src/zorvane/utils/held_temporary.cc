#include "zorvane/utils/held_temporary.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "zorvane/utils/files.h"

namespace zorvane {
namespace {

// Takes the lock on what `fd` opened and checks that the name still leads
// to it: a sweep may have taken it in the moment before the lock.
int hold(platform::UniqueFd& fd) {
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return errno;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return errno;
  if (st.st_nlink == 0) return ENOENT;
  return 0;
}

}  // namespace

int create_held_file(const std::filesystem::path& path, platform::UniqueFd& fd) {
  fd.reset(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (!fd) return errno;
  const int err = hold(fd);
  if (err != 0) {
    if (err != ENOENT) ::unlink(path.c_str());
    fd.reset();
  }
  return err;
}

int create_held_directory(const std::filesystem::path& path, platform::UniqueFd& fd) {
  if (::mkdir(path.c_str(), 0777) != 0) return errno;
  fd.reset(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
  const int err = fd ? hold(fd) : errno;
  if (err != 0) {
    if (err != ENOENT) ::rmdir(path.c_str());
    fd.reset();
  }
  return err;
}

bool remove_unless_held(const std::filesystem::path& path) {
  const platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) return false;
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return false;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return false;
  // Removed while the lock is held, so a creator that locks after us finds
  // the name gone (see hold).
  if (S_ISDIR(st.st_mode)) {
    std::string error;
    return remove_tree_no_follow(path, error);
  }
  return ::unlink(path.c_str()) == 0;
}

}  // namespace zorvane
