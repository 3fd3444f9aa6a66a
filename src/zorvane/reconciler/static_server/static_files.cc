/*
 * Turns relative paths into shared StaticFile records and remembers both hits and misses. A
 * TreeView first asks cached, which copies an entry out under a shared lock and compares it with a
 * new stat; if that fails and the view may use the disk, StaticTree::lookup resolves the path and
 * inserts the result. No file is read while the lock is held, so slow disk work holds up no other
 * lookup. Files too big to keep carry only their identity, and a later read or open compares it
 * with the file then on disk.
 */
#include "zorvane/reconciler/static_server/static_files.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iterator>
#include <mutex>
#include <system_error>

#include "zorvane/text.h"

namespace zorvane::reconciler {
namespace {

// Reads to end of file; size_hint only reserves memory, so a file that grew or shrank still yields
// the bytes really found. An interrupted read is retried. The descriptor stays open for the caller
// to close.
Result<std::string> read_fd(int fd, size_t size_hint) {
  std::string out;
  out.reserve(size_hint);
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ZorvaneError::io(std::error_code(errno, std::generic_category()));
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool same_time(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// insert adds this number and erase_locked subtracts it again, so it must not change while an
// entry is kept. Missing paths, directories and files without kept bytes count as 0.
size_t kept_bytes(const std::shared_ptr<const StaticFile>& file) {
  return file && file->bytes ? file->bytes->bytes().size() : 0;
}

// The open file when it is still the one looked up.
Result<int> open_unchanged(const StaticFile& file) {
  const int fd = ::open(file.resolved.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ZorvaneError::io(std::error_code(errno, std::generic_category()));
  struct stat st {};
  // The check is made on the open descriptor, not the path, so it concerns the very file the
  // caller will read, even if the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0 || !(FileIdentity::of(st) == file.identity)) {
    ::close(fd);
    return ZorvaneError::file_system(file.resolved, "File changed since it was looked up");
  }
  return fd;
}

}  // namespace

FileIdentity FileIdentity::of(const struct stat& st) {
  return FileIdentity{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

// Times are compared to the nanosecond. The change time also moves when a rewrite keeps the size
// and puts the old modification time back.
bool operator==(const FileIdentity& a, const FileIdentity& b) {
  return a.device == b.device && a.inode == b.inode && a.size == b.size && same_time(a.modified, b.modified) &&
         same_time(a.changed, b.changed);
}

StaticTree::StaticTree(const std::filesystem::path& root, Limits limits) : limits_(limits) {
  char buf[PATH_MAX];
  // resolve compares realpath results with this prefix, so the root has to be in resolved form
  // too. If realpath fails, the path is used as given.
  root_ = ::realpath(root.c_str(), buf) ? std::string(buf) : root.string();
  while (root_.size() > 1 && root_.back() == '/') root_.pop_back();
}

std::string StaticTree::joined(std::string_view relative) const {
  return relative.empty() ? root_ : root_ + "/" + std::string(relative);
}

std::shared_ptr<const StaticFile> StaticTree::lookup(std::string_view relative) {
  std::shared_ptr<const StaticFile> kept;
  if (cached(relative, kept)) return kept;
  Found found = resolve(relative);
  kept = found.file;
  insert(std::string(relative), std::move(found));
  return kept;
}

bool StaticTree::cached(std::string_view relative, std::shared_ptr<const StaticFile>& out) const {
  Found found;
  {
    std::shared_lock lock(mu_);
    auto it = entries_.find(relative);
    if (it == entries_.end()) return false;
    // Copied so that the file stays alive when another thread evicts the entry after the lock is
    // released.
    found = it->second.found;
  }
  // Fresh while the path shows what the lookup saw: the same file, or still
  // nothing (a missing path stays missing until something appears there).
  // The path is put together on the stack: this runs for every answer.
  char path[PATH_MAX];
  // With root "/srv/www" and "a.css" this is 8 + 1 + 5 = 14, and the terminator goes to path[14];
  // hence a length equal to the buffer size is already too long.
  const size_t length = root_.size() + (relative.empty() ? 0 : 1 + relative.size());
  if (length >= sizeof path) return false;
  std::memcpy(path, root_.data(), root_.size());
  if (!relative.empty()) {
    path[root_.size()] = '/';
    std::memcpy(path + root_.size() + 1, relative.data(), relative.size());
  }
  path[length] = '\0';
  struct stat st {};
  // A NUL inside the path would make stat see a shorter one. Such a path counts as not existing,
  // which agrees with the empty result resolve gives for it.
  const bool exists = std::strlen(path) == length && ::stat(path, &st) == 0;
  const bool fresh = exists ? found.seen && *found.seen == FileIdentity::of(st) : !found.seen;
  if (!fresh) return false;
  out = std::move(found.file);
  return true;
}

// Null has two meanings here: known to be missing, or not known without the disk. Only missed()
// tells them apart.
std::shared_ptr<const StaticFile> TreeView::lookup(std::string_view relative) {
  std::shared_ptr<const StaticFile> out;
  if (tree_.cached(relative, out)) return out;
  if (!disk_) {
    missed_ = true;
    return nullptr;
  }
  return tree_.lookup(relative);
}

std::shared_ptr<const http::SharedBytes> TreeView::bytes(const StaticFile& file) {
  if (file.bytes) return file.bytes;
  if (!disk_) {
    missed_ = true;
    return nullptr;
  }
  auto read = tree_.read(file);
  return read ? std::move(read).value() : nullptr;
}

std::shared_ptr<const http::OpenFile> TreeView::open(const StaticFile& file) {
  if (!disk_) {
    missed_ = true;
    return nullptr;
  }
  auto opened = StaticTree::open(file);
  return opened ? std::move(opened).value() : nullptr;
}

StaticTree::Found StaticTree::resolve(std::string_view relative) const {
  const std::string path = joined(relative);
  if (path.find('\0') != std::string::npos) return {};
  struct stat seen {};
  if (::stat(path.c_str(), &seen) != 0) return {};
  // A refused path keeps its stat, so cached can repeat the refusal without realpath or open until
  // the identity changes. The empty results above hold no stat and stay fresh while the path
  // cannot be found.
  Found refused{nullptr, FileIdentity::of(seen)};
  char buf[PATH_MAX];
  if (!::realpath(path.c_str(), buf)) return refused;
  // The prefix test includes the "/": with root "/srv/www", "/srv/www2/a" begins with the root's
  // text but lies outside. Root "/" needs its own case, since adding a slash would give "//".
  const std::string_view resolved(buf);
  // Confined to the tree: the root itself or something below it.
  const bool inside = resolved == root_ || (root_ == "/" ? resolved.starts_with("/")
                                                         : resolved.starts_with(root_ + "/"));
  if (!inside) return refused;

  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer; the type check below then
  // refuses it.
  const int fd = ::open(buf, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return refused;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) {
    ::close(fd);
    return refused;
  }
  auto file = std::make_shared<StaticFile>();
  file->resolved = std::string(resolved);
  file->directory = S_ISDIR(st.st_mode);
  file->size = file->directory ? 0 : static_cast<uint64_t>(st.st_size);
  file->mtime = st.st_mtim.tv_sec;
  file->last_modified = http::format_http_date(file->mtime);
  // Taken before the read: a change while reading shows at the next stat.
  file->identity = FileIdentity::of(st);
  if (!file->directory && file->size <= limits_.max_file_bytes) {
    auto bytes = read_fd(fd, file->size);
    if (!bytes) {
      ::close(fd);
      return refused;
    }
    // Ranges are cut from the kept bytes by this size, so it follows what was read, not what the
    // stat said.
    file->size = bytes->size();
    file->utf8 = is_valid_utf8(*bytes);
    // A larger file stays open beside its bytes (the same ones: the size
    // read is the size the stat showed) so that answers can send it.
    std::shared_ptr<const http::OpenFile> opened;
    if (file->size >= http::kSendFileMinBytes && file->size == static_cast<uint64_t>(st.st_size)) {
      opened = keep_open(fd);
    }
    file->bytes = std::make_shared<http::SharedBytes>(std::move(bytes).value(), opened);
    // Returns before the close below, because the descriptor remains in use through opened.
    if (opened) return Found{file, file->identity};
  }
  ::close(fd);
  // Copied first: a braced list is evaluated left to right, so file would already be moved from
  // when its identity was read.
  const FileIdentity identity = file->identity;
  return Found{std::move(file), identity};
}

// Takes a place in the count first and gives it back if there was none, so that racing threads
// cannot pass the limit together: the caller that sees 255 gets the last place, one that sees 256
// gets null and still has to close fd.
std::shared_ptr<const http::OpenFile> StaticTree::keep_open(int fd) const {
  if (open_files_->fetch_add(1) >= kMaxOpenFiles) {
    open_files_->fetch_sub(1);
    return nullptr;
  }
  // The deleter shares ownership of the counter, so an answer may hold the file longer than the
  // tree lives.
  return std::shared_ptr<const http::OpenFile>(new http::OpenFile(fd), [count = open_files_](const http::OpenFile* f) {
    count->fetch_sub(1);
    delete f;
  });
}

// Needs mu_ held exclusively. The entry goes last, since the two steps before it read from its
// slot.
void StaticTree::erase_locked(Entries::iterator it) {
  total_bytes_ -= kept_bytes(it->second.found.file);
  order_.erase(it->second.order);
  entries_.erase(it);
}

void StaticTree::insert(std::string key, Found found) {
  const size_t bytes = kept_bytes(found.file);
  std::unique_lock lock(mu_);
  // A stale entry is replaced; of two lookups racing, the later insert wins,
  // and a stat shows whether it is still fresh.
  if (auto it = entries_.find(key); it != entries_.end()) erase_locked(it);
  if (bytes > limits_.max_total_bytes) return;  // served, but not kept
  // Evicts the oldest insertion first; a cache hit does not renew an entry. With the default
  // limits, 62 MiB kept and 4 MiB arriving, entries go until at most 60 MiB remain.
  while (!order_.empty() && (entries_.size() >= limits_.max_entries || total_bytes_ + bytes > limits_.max_total_bytes)) {
    erase_locked(entries_.find(order_.front()));
  }
  total_bytes_ += bytes;
  order_.push_back(key);
  // List iterators survive the removal of other elements, so the slot can later unlink its own
  // place without a search.
  entries_.emplace(std::move(key), Slot{std::move(found), std::prev(order_.end())});
}

Result<std::shared_ptr<const http::SharedBytes>> StaticTree::read(const StaticFile& file) const {
  if (file.bytes) return file.bytes;
  auto fd = open_unchanged(file);
  if (!fd) return std::move(fd).error();
  auto bytes = read_fd(*fd, file.size);
  ::close(*fd);
  if (!bytes) return std::move(bytes).error();
  return std::shared_ptr<const http::SharedBytes>(std::make_shared<http::SharedBytes>(std::move(bytes).value()));
}

// The descriptor passes to the OpenFile and is not closed here. Files opened this way do not count
// towards kMaxOpenFiles.
Result<std::shared_ptr<const http::OpenFile>> StaticTree::open(const StaticFile& file) {
  auto fd = open_unchanged(file);
  if (!fd) return std::move(fd).error();
  return std::shared_ptr<const http::OpenFile>(std::make_shared<http::OpenFile>(*fd));
}

// Endings are case-sensitive: "/app.JS" gets the octet-stream fallback. The order of the tests
// does not matter, as no path can have two of these endings.
std::string_view spa_content_type(std::string_view path) {
  if (ends_with(path, ".html")) return "text/html; charset=utf-8";
  if (ends_with(path, ".js")) return "application/javascript";
  if (ends_with(path, ".css")) return "text/css";
  if (ends_with(path, ".json")) return "application/json";
  if (ends_with(path, ".txt")) return "text/plain";
  return "application/octet-stream";
}

}  // namespace zorvane::reconciler
