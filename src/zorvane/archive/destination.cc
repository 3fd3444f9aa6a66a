/*
 * Walks directories below a fixed root by opening one name at a time relative to a descriptor
 * already held. descend takes a single step and keeps the canonical path matched to the
 * descriptor; when it meets a link, inside judges the target and open_canonical walks there from
 * the root. open_directory repeats descend from the root on each call, while DirectoryCache reuses
 * the levels shared with the previous path. The functions at the end work on a name within a
 * directory so reached.
 */
#include "zorvane/archive/destination.h"

#include <algorithm>

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "zorvane/archive/entry_path.h"
#include "zorvane/archive/range_reader.h"

namespace zorvane::archive {
namespace {

// O_NOFOLLOW makes opening a link fail instead of following it, which is how descend comes to
// notice one.
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

std::string quoted(std::span<const std::string> components, size_t count) {
  return "'" + join_components(components.first(count)) + "'";
}

}  // namespace

Result<Destination> Destination::open(const std::filesystem::path& root) {
  char resolved[PATH_MAX];
  // The root itself may be a link: realpath resolves it first, since kDirFlags would refuse it.
  if (::realpath(root.c_str(), resolved) == nullptr) return failure(errno_text(errno));
  platform::UniqueFd fd(::open(resolved, kDirFlags));
  if (!fd.valid()) return failure(errno_text(errno));
  return Destination(std::move(fd), resolved);
}

bool Destination::inside(const std::string& path) const {
  if (canonical_ == "/") return true;
  // The character after the prefix must be a slash: with "/a/b" as root, "/a/b/c" is inside but
  // "/a/bc" is not. A root of "/" is handled above because it already ends in that slash.
  return path == canonical_ ||
         (path.size() > canonical_.size() && path.compare(0, canonical_.size(), canonical_) == 0 &&
          path[canonical_.size()] == '/');
}

Result<platform::UniqueFd> Destination::open_canonical(const std::string& path) const {
  // The walk starts from a duplicate, so the caller owns the result even when path is the root
  // itself, and fd_ stays open.
  platform::UniqueFd cur(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0));
  if (!cur.valid()) return failure(errno_text(errno));
  const std::string rest = path.size() > canonical_.size() ? path.substr(canonical_.size()) : std::string();
  const auto parts = tar_entry_components(rest);  // a canonical path holds no ".."
  for (const std::string& part : parts.value_or(std::vector<std::string>{})) {
    // A component swapped for a link since realpath ran makes this fail rather than lead
    // elsewhere.
    platform::UniqueFd next(::openat(cur.get(), part.c_str(), kDirFlags));
    if (!next.valid()) return failure("'" + path + "' changed while unpacking: " + errno_text(errno));
    cur = std::move(next);
  }
  return cur;
}

Result<platform::UniqueFd> Destination::open_directory(std::span<const std::string> components, bool create,
                                             mode_t mode) const {
  platform::UniqueFd cur(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0));
  if (!cur.valid()) return failure(errno_text(errno));
  std::string cur_path = canonical_;
  for (size_t i = 0; i < components.size(); ++i) {
    ZORVANE_TRY_ASSIGN(cur, descend(cur.get(), cur_path, components, i, create, mode));
  }
  return cur;
}

Result<platform::UniqueFd> Destination::descend(int cur, std::string& cur_path, std::span<const std::string> components,
                                      size_t i, bool create, mode_t mode) const {
  const char* name = components[i].c_str();
  platform::UniqueFd next(::openat(cur, name, kDirFlags));
  if (!next.valid() && errno == ENOENT && create) {
    // EEXIST is accepted because another process may have made the name since the first attempt;
    // the second open decides whether it is a usable directory.
    if (::mkdirat(cur, name, mode) != 0 && errno != EEXIST)
      return failure("cannot create directory " + quoted(components, i + 1) + ": " + errno_text(errno));
    next = platform::UniqueFd(::openat(cur, name, kDirFlags));
  }
  if (next.valid()) {
    cur_path = (cur_path == "/" ? "" : cur_path) + "/" + components[i];
    return next;
  }
  // Saved before fstatat can overwrite it, so that a name that is no link is reported with the
  // reason the open failed.
  const int error = errno;
  struct stat st;
  if (::fstatat(cur, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode))
    return failure("cannot open directory " + quoted(components, i + 1) + ": " + errno_text(error));
  // A link: follow it only to a place inside the destination.
  const std::string link_path = (cur_path == "/" ? "" : cur_path) + "/" + components[i];
  char resolved[PATH_MAX];
  // Resolves a whole chain of links at once. A dangling link fails here, even when create is set.
  if (::realpath(link_path.c_str(), resolved) == nullptr)
    return failure("link " + quoted(components, i + 1) + " cannot be resolved: " + errno_text(errno));
  if (!inside(resolved))
    return failure("link " + quoted(components, i + 1) + " resolves to '" + resolved +
                   "', outside the extraction directory");
  ZORVANE_TRY_ASSIGN(next, open_canonical(resolved));
  // The path jumps to the target: under root /d, a link a to /d/b/c leaves /d/b/c here, not /d/a,
  // so later links are looked up from the real place.
  cur_path = resolved;
  return next;
}

Result<int> DirectoryCache::open(std::span<const std::string> components, bool create, mode_t mode) {
  deep_.reset();
  size_t kept = 0;
  while (kept < levels_.size() && kept < components.size() && levels_[kept].name == components[kept]) ++kept;
  // Drops the levels that differ and closes their descriptors: after a/b/c, a request for a/b/d
  // keeps two levels and walks only d.
  levels_.resize(kept);
  const size_t cached = std::min(components.size(), kMaxLevels);
  for (size_t i = kept; i < cached; ++i) {
    // levels_ grows by one per turn, so back() is the parent of component i. If a step fails, the
    // levels already added remain usable for their prefix.
    const int cur = i == 0 ? dest_.fd_.get() : levels_.back().fd.get();
    std::string path = i == 0 ? dest_.canonical_ : levels_.back().canonical;
    ZORVANE_TRY_ASSIGN(platform::UniqueFd next, dest_.descend(cur, path, components, i, create, mode));
    levels_.push_back(Level{components[i], std::move(next), std::move(path)});
  }
  if (components.empty()) return dest_.fd_.get();
  if (cached == components.size()) return levels_.back().fd.get();
  std::string path = levels_.back().canonical;
  // The first step past the cache starts from the last cached level, later ones from deep_. With
  // 34 components, 32 are cached and two are walked here.
  ZORVANE_TRY_ASSIGN(deep_, dest_.descend(levels_.back().fd.get(), path, components, cached, create, mode));
  for (size_t i = cached + 1; i < components.size(); ++i) {
    ZORVANE_TRY_ASSIGN(deep_, dest_.descend(deep_.get(), path, components, i, create, mode));
  }
  return deep_.get();
}

Result<void> remove_existing(int dir_fd, const std::string& name) {
  // With flags 0 unlinkat refuses a directory, so one in the way is an error; a name already gone
  // counts as removed.
  if (::unlinkat(dir_fd, name.c_str(), 0) != 0 && errno != ENOENT)
    return failure("cannot replace '" + name + "': " + errno_text(errno));
  return ok();
}

Result<platform::UniqueFd> create_file(int dir_fd, const std::string& name, mode_t mode) {
  // O_EXCL reports EEXIST for a taken name, even a dangling link, which is what makes make_entry
  // clear the name and try again.
  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  ZORVANE_TRY_ASSIGN(const int fd, make_entry(dir_fd, name, [&] { return ::openat(dir_fd, name.c_str(), kFlags, mode); }));
  if (fd < 0) return failure(errno_text(-fd));
  return platform::UniqueFd(fd);
}

Result<void> write_all(int fd, std::span<const uint8_t> data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failure("write failed: " + errno_text(errno));
    // write may accept only part of the data, so the loop goes on with the rest. After an error,
    // the bytes already written stay in the file.
    data = data.subspan(static_cast<size_t>(n));
  }
  return ok();
}

}  // namespace zorvane::archive
