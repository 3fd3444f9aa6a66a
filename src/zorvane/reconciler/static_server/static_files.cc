#include "zorvane/reconciler/static_server/static_files.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <system_error>

#include "zorvane/utils/text.h"

namespace zorvane::reconciler {
namespace {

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

}  // namespace

StaticTree::StaticTree(const std::filesystem::path& root, Limits limits) : limits_(limits) {
  char buf[PATH_MAX];
  root_ = ::realpath(root.c_str(), buf) ? std::string(buf) : root.string();
  while (root_.size() > 1 && root_.back() == '/') root_.pop_back();
}

std::shared_ptr<const StaticFile> StaticTree::lookup(std::string_view relative) {
  std::shared_ptr<const StaticFile> kept;
  if (cached(relative, kept)) return kept;
  auto entry = resolve(relative);
  insert(std::string(relative), entry);
  return entry;
}

bool StaticTree::cached(std::string_view relative, std::shared_ptr<const StaticFile>& out) const {
  std::shared_lock lock(mu_);
  auto it = entries_.find(std::string(relative));
  if (it == entries_.end()) return false;
  out = it->second;
  return true;
}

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
  auto opened = http::OpenFile::open(file.resolved);
  return opened ? std::move(opened).value() : nullptr;
}

std::shared_ptr<const StaticFile> StaticTree::resolve(std::string_view relative) const {
  const std::string joined = relative.empty() ? root_ : root_ + "/" + std::string(relative);
  if (joined.find('\0') != std::string::npos) return nullptr;
  char buf[PATH_MAX];
  if (!::realpath(joined.c_str(), buf)) return nullptr;
  const std::string_view resolved(buf);
  // Confined to the tree: the root itself or something below it.
  const bool inside = resolved == root_ || (root_ == "/" ? resolved.starts_with("/")
                                                         : resolved.starts_with(root_ + "/"));
  if (!inside) return nullptr;

  const int fd = ::open(buf, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return nullptr;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) {
    ::close(fd);
    return nullptr;
  }
  auto file = std::make_shared<StaticFile>();
  file->resolved = std::string(resolved);
  file->directory = S_ISDIR(st.st_mode);
  file->size = file->directory ? 0 : static_cast<uint64_t>(st.st_size);
  file->mtime = st.st_mtim.tv_sec;
  if (!file->directory && file->size <= limits_.max_file_bytes) {
    auto bytes = read_fd(fd, file->size);
    if (!bytes) {
      ::close(fd);
      return nullptr;
    }
    file->size = bytes->size();
    file->utf8 = is_valid_utf8(*bytes);
    file->bytes = std::make_shared<http::SharedBytes>(std::move(bytes).value());
  }
  ::close(fd);
  return file;
}

void StaticTree::insert(std::string key, std::shared_ptr<const StaticFile> entry) {
  const size_t bytes = entry && entry->bytes ? entry->bytes->bytes().size() : 0;
  std::unique_lock lock(mu_);
  if (entries_.contains(key)) return;
  while (!order_.empty() && (entries_.size() >= limits_.max_entries || total_bytes_ + bytes > limits_.max_total_bytes)) {
    auto it = entries_.find(order_.front());
    if (it != entries_.end()) {
      if (it->second && it->second->bytes) total_bytes_ -= it->second->bytes->bytes().size();
      entries_.erase(it);
    }
    order_.pop_front();
  }
  if (bytes > limits_.max_total_bytes) return;  // served, but not kept
  total_bytes_ += bytes;
  order_.push_back(key);
  entries_.emplace(std::move(key), std::move(entry));
}

Result<std::shared_ptr<const http::SharedBytes>> StaticTree::read(const StaticFile& file) const {
  if (file.bytes) return file.bytes;
  const int fd = ::open(file.resolved.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ZorvaneError::io(std::error_code(errno, std::generic_category()));
  auto bytes = read_fd(fd, file.size);
  ::close(fd);
  if (!bytes) return std::move(bytes).error();
  return std::shared_ptr<const http::SharedBytes>(std::make_shared<http::SharedBytes>(std::move(bytes).value()));
}

std::string_view spa_content_type(std::string_view path) {
  if (ends_with(path, ".html")) return "text/html; charset=utf-8";
  if (ends_with(path, ".js")) return "application/javascript";
  if (ends_with(path, ".css")) return "text/css";
  if (ends_with(path, ".json")) return "application/json";
  if (ends_with(path, ".txt")) return "text/plain";
  return "application/octet-stream";
}

std::string_view guess_content_type(std::string_view name) {
  struct Row {
    std::string_view ext;
    std::string_view type;
  };
  static constexpr Row kTable[] = {
      {"html", "text/html"},
      {"htm", "text/html"},
      {"css", "text/css"},
      {"js", "text/javascript"},
      {"mjs", "text/javascript"},
      {"json", "application/json"},
      {"map", "application/json"},
      {"webmanifest", "application/manifest+json"},
      {"txt", "text/plain"},
      {"csv", "text/csv"},
      {"md", "text/markdown"},
      {"xml", "text/xml"},
      {"wasm", "application/wasm"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"avif", "image/avif"},
      {"ico", "image/x-icon"},
      {"bmp", "image/bmp"},
      {"tif", "image/tiff"},
      {"tiff", "image/tiff"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},
      {"otf", "font/otf"},
      {"eot", "application/vnd.ms-fontobject"},
      {"pdf", "application/pdf"},
      {"zip", "application/zip"},
      {"gz", "application/gzip"},
      {"tar", "application/x-tar"},
      {"mp3", "audio/mpeg"},
      {"ogg", "audio/ogg"},
      {"wav", "audio/wav"},
      {"mp4", "video/mp4"},
      {"webm", "video/webm"},
  };
  const size_t slash = name.rfind('/');
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return "application/octet-stream";
  const std::string_view ext = name.substr(dot + 1);
  for (const auto& row : kTable) {
    if (http::iequals(row.ext, ext)) return row.type;
  }
  return "application/octet-stream";
}

}  // namespace zorvane::reconciler
