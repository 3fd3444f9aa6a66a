#include "zorvane/archive/tar_unpacker.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "zorvane/archive/decoder.h"
#include "zorvane/archive/destination.h"
#include "zorvane/archive/entry_path.h"
#include "zorvane/archive/unpack_limit.h"
#include "zorvane/text.h"

namespace zorvane::archive {
namespace {

constexpr size_t kReadBufferSize = 128 * 1024;  // compressed input
constexpr size_t kTarBufferSize = 256 * 1024;  // decompressed tar stream handed to the tar reader

// The decompressed tar stream: the first gzip member of the file, counted
// against the unpack limit.
class TarStream {
 public:
  TarStream(int fd, uint64_t size, uint64_t limit)
      : input_(fd, 0, size, kReadBufferSize),
        gzip_(make_gzip_decoder(input_)),
        buffer_(kTarBufferSize),
        limit_(limit) {}

  // The next decompressed chunk, empty at the end of the member.
  Result<std::span<const uint8_t>> next() {
    if (ended_) return std::span<const uint8_t>();
    ZORVANE_TRY_ASSIGN(const size_t n, gzip_->read(buffer_));
    if (n == 0) ended_ = true;
    total_ += n;
    if (total_ > limit_) {
      return failure("the tar stream is larger " + std::string(kBeyondUnpackLimit) + std::to_string(limit_) +
                     " bytes for an archive of " + std::to_string(input_.size()) + " bytes");
    }
    return std::span<const uint8_t>(buffer_.data(), n);
  }

  // Reads to the end of the member, so its CRC-32 and length are checked
  // even when the tar data ends before it.
  Result<void> drain() {
    for (;;) {
      ZORVANE_TRY_ASSIGN(const std::span<const uint8_t> chunk, next());
      if (chunk.empty()) return ok();
    }
  }

  // A failure of the stream seen by the tar reader, kept for the message.
  std::optional<ZorvaneError> error;

 private:
  RangeReader input_;
  std::unique_ptr<Decoder> gzip_;
  std::vector<uint8_t> buffer_;
  uint64_t limit_;
  uint64_t total_ = 0;
  bool ended_ = false;
};

la_ssize_t read_callback(struct archive* a, void* context, const void** buffer) {
  auto* stream = static_cast<TarStream*>(context);
  auto chunk = stream->next();
  if (!chunk) {
    archive_set_error(a, EIO, "%s", chunk.error().message().c_str());
    stream->error = std::move(chunk).error();
    return -1;
  }
  *buffer = chunk->data();
  return static_cast<la_ssize_t>(chunk->size());
}

// True when the two descriptors are the same directory.
bool same_directory(int a, int b) {
  struct stat sa {}, sb {};
  return ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// The process's file-creation mask, read from /proc without changing it
// (umask() sets it, for every thread, while it asks). Unknown when /proc
// does not tell.
std::optional<mode_t> file_creation_mask() {
  platform::UniqueFd fd(::open("/proc/self/status", O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  char text[4096];
  const ssize_t n = ::read(fd.get(), text, sizeof text - 1);
  if (n <= 0) return std::nullopt;
  text[n] = '\0';
  const char* line = std::strstr(text, "\nUmask:");
  if (line == nullptr) return std::nullopt;
  char* end = nullptr;
  const unsigned long mask = std::strtoul(line + 7, &end, 8);
  if (end == line + 7 || mask > 0777) return std::nullopt;
  return static_cast<mode_t>(mask);
}

struct ArchiveFree {
  void operator()(struct archive* a) const { archive_read_free(a); }
};

struct PendingDirectory {
  std::string path;
  std::vector<std::string> parts;
  mode_t mode;
};

class TarUnpacker {
 public:
  TarUnpacker(struct archive* a, TarStream& stream, const Destination& dest)
      : a_(a), stream_(stream), dest_(dest), directories_open_(dest), mask_(file_creation_mask()) {}

  Result<void> run() {
    if (archive_read_open(a_, &stream_, nullptr, read_callback, nullptr) != ARCHIVE_OK) return reader_failure();
    for (;;) {
      struct archive_entry* entry;
      const int rc = archive_read_next_header(a_, &entry);
      if (rc == ARCHIVE_EOF) break;
      if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return reader_failure();
      ZORVANE_TRY(unpack_entry(entry));
    }
    ZORVANE_TRY(stream_.drain());
    // Deepest first, so a directory's own mode cannot stop what goes inside.
    std::sort(directories_.begin(), directories_.end(),
              [](const PendingDirectory& x, const PendingDirectory& y) { return x.path > y.path; });
    for (const PendingDirectory& d : directories_) {
      ZORVANE_TRY_ASSIGN(platform::UniqueFd fd, in_entry(d.path, dest_.open_directory(d.parts, true, 0777)));
      if (::fchmod(fd.get(), d.mode & 0777) != 0) return entry_failure(d.path, "chmod failed: " + errno_text(errno));
    }
    return ok();
  }

 private:
  Result<void> unpack_entry(struct archive_entry* entry) {
    const char* raw = archive_entry_pathname(entry);
    if (raw == nullptr) raw = archive_entry_pathname_utf8(entry);
    if (raw == nullptr) return failure("an entry has no readable name");
    const std::string name = raw;
    const auto parts = tar_entry_components(name);
    if (!parts || parts->empty()) return ok();  // ".." anywhere, or nothing left: skipped

    if (const char* link = archive_entry_hardlink(entry)) return hard_link(name, *parts, link);
    switch (archive_entry_filetype(entry)) {
      case AE_IFREG: return regular_file(name, *parts, entry);
      case AE_IFDIR:
        directories_.push_back({join_components(*parts), *parts, archive_entry_perm(entry)});
        return ok();
      case AE_IFLNK: return symlink(name, *parts, archive_entry_symlink(entry));
      default: return ok();  // devices, FIFOs and sockets are never created
    }
  }

  // The entry's parent directory, owned by directories_open_.
  Result<int> parent_of(const std::string& name, const std::vector<std::string>& parts) {
    return in_entry(name, directories_open_.open(std::span(parts).first(parts.size() - 1), true, 0777));
  }

  Result<void> regular_file(const std::string& name, const std::vector<std::string>& parts,
                            struct archive_entry* entry) {
    ZORVANE_TRY_ASSIGN(const int parent, parent_of(name, parts));
    // Made with the stored permission bits when the mask leaves them whole,
    // else private until the chmod below.
    const mode_t perm = archive_entry_perm(entry) & 0777;
    const bool mask_keeps_all = mask_ && (perm & *mask_) == 0;
    ZORVANE_TRY_ASSIGN(platform::UniqueFd fd, in_entry(name, create_file(parent, parts.back(), mask_keeps_all ? perm : 0600)));
    int64_t pos = 0;
    for (;;) {
      const void* block;
      size_t size;
      la_int64_t offset;
      const int rc = archive_read_data_block(a_, &block, &size, &offset);
      if (rc == ARCHIVE_EOF) break;
      if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return reader_failure();
      if (offset != pos) {  // a hole of a sparse file
        if (::lseek(fd.get(), offset, SEEK_SET) < 0) return entry_failure(name, "seek failed: " + errno_text(errno));
        pos = offset;
      }
      ZORVANE_TRY(in_entry(name, write_all(fd.get(), {static_cast<const uint8_t*>(block), size})));
      pos += static_cast<int64_t>(size);
    }
    if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > pos &&
        ::ftruncate(fd.get(), archive_entry_size(entry)) != 0)
      return entry_failure(name, "truncate failed: " + errno_text(errno));
    // The stored mode's permission bits exactly, whatever the file-creation mask.
    if (!mask_keeps_all && ::fchmod(fd.get(), perm) != 0)
      return entry_failure(name, "chmod failed: " + errno_text(errno));
    if (archive_entry_mtime_is_set(entry)) {
      const struct timespec t{archive_entry_mtime(entry), archive_entry_mtime_nsec(entry)};
      const struct timespec times[2] = {t, t};
      if (::futimens(fd.get(), times) != 0)
        return entry_failure(name, "setting the modification time failed: " + errno_text(errno));
    }
    return ok();
  }

  Result<void> symlink(const std::string& name, const std::vector<std::string>& parts, const char* target) {
    if (target == nullptr) return entry_failure(name, "symbolic link without a target");
    ZORVANE_TRY_ASSIGN(const int parent, parent_of(name, parts));
    const char* link_name = parts.back().c_str();
    ZORVANE_TRY_ASSIGN(const int made, in_entry(name, make_entry(parent, parts.back(), [&] {
                                                  return ::symlinkat(target, parent, link_name);
                                                })));
    if (made < 0) return entry_failure(name, "cannot create symbolic link: " + errno_text(-made));
    return ok();
  }

  // The target is an entry name of the same archive, read like one; it must
  // lie inside the destination, so ".." is refused outright.
  Result<void> hard_link(const std::string& name, const std::vector<std::string>& parts, const std::string& link) {
    const auto target = tar_entry_components(link);
    if (!target || target->empty())
      return entry_failure(name, "hard link target '" + lossy_utf8(link) + "' is outside the extraction directory");
    const auto target_parent = std::span(*target).first(target->size() - 1);
    ZORVANE_TRY_ASSIGN(platform::UniqueFd target_dir, in_entry(name, dest_.open_directory(target_parent, false, 0)));
    ZORVANE_TRY_ASSIGN(const int parent, parent_of(name, parts));
    // A link that names itself would have its target removed to make room
    // for it (and then nothing left to link to): the file already unpacked
    // stays and the link fails.
    if (target->back() == parts.back() && same_directory(target_dir.get(), parent)) {
      return entry_failure(name, "hard link target '" + lossy_utf8(link) + "' is the link itself");
    }
    const char* link_name = parts.back().c_str();
    ZORVANE_TRY_ASSIGN(const int made, in_entry(name, make_entry(parent, parts.back(), [&] {
                                                  return ::linkat(target_dir.get(), target->back().c_str(), parent,
                                                                  link_name, 0);
                                                })));
    if (made < 0)
      return entry_failure(name, "cannot create hard link to '" + lossy_utf8(link) + "': " + errno_text(-made));
    return ok();
  }

  template <class T>
  Result<T> in_entry(const std::string& name, Result<T> r) {
    if (!r) return entry_failure(name, r.error().message());
    return r;
  }
  ZorvaneError entry_failure(const std::string& name, const std::string& cause) {
    return failure("'" + lossy_utf8(name) + "': " + cause);
  }
  ZorvaneError reader_failure() {
    if (stream_.error) return *stream_.error;
    const char* text = archive_error_string(a_);
    return failure(text != nullptr ? text : "unreadable tar data");
  }

  struct archive* a_;
  TarStream& stream_;
  const Destination& dest_;
  DirectoryCache directories_open_;
  const std::optional<mode_t> mask_;
  std::vector<PendingDirectory> directories_;
};

}  // namespace

Result<void> unpack_tar_gz(const std::filesystem::path& archive_path, const std::filesystem::path& dest_path,
                           uint64_t (*limit)(uint64_t)) {
  platform::UniqueFd fd(::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return ZorvaneError::file_system(archive_path, "Failed to open archive: " + errno_text(errno));
  auto fail = [&](const ZorvaneError& cause) {
    return ZorvaneError::file_system(dest_path, "Failed to extract tar.gz archive: " + cause.message());
  };
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return fail(failure("stat failed: " + errno_text(errno)));

  std::error_code ec;
  std::filesystem::create_directories(dest_path, ec);
  if (ec) return fail(failure(ec.message()));
  auto dest = Destination::open(dest_path);
  if (!dest) return fail(dest.error());

  std::unique_ptr<struct archive, ArchiveFree> a(archive_read_new());
  if (!a) return fail(failure("the tar reader could not be created"));
  archive_read_support_format_tar(a.get());
  archive_read_support_format_empty(a.get());
  const auto size = static_cast<uint64_t>(st.st_size);
  TarStream stream(fd.get(), size, limit(size));
  TarUnpacker unpacker(a.get(), stream, *dest);
  if (auto r = unpacker.run(); !r) return fail(r.error());
  return ok();
}

}  // namespace zorvane::archive
