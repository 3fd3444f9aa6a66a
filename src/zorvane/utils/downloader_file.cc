// A download streamed into a file: the body goes chunk by chunk into a
// temporary file in the target's directory, which replaces the target in
// one rename once it is complete and on the disk.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "zorvane/text.h"
#include "zorvane/utils/downloader.h"
#include "zorvane/utils/files.h"
#include "zorvane/utils/uuid.h"

namespace zorvane {
namespace {

namespace fs = std::filesystem;

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// The temporary file, removed unless it was renamed into place.
class PartFile {
 public:
  explicit PartFile(fs::path path) : path_(std::move(path)) {}
  ~PartFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!kept_) ::unlink(path_.c_str());
  }
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;

  bool open(std::string& error) {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd_ < 0) error = fmt::format("Failed to create temporary file {}: {}", display_path(path_), errno_text(errno));
    return fd_ >= 0;
  }
  int fd() const { return fd_; }
  bool sync_and_close(std::string& error) {
    const bool synced = ::fsync(fd_) == 0;
    if (!synced) error = "Failed to sync temporary file: " + errno_text(errno);
    const bool closed = ::close(fd_) == 0;
    if (synced && !closed) error = "Failed to close temporary file: " + errno_text(errno);
    fd_ = -1;
    return synced && closed;
  }
  void keep() { kept_ = true; }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
  int fd_ = -1;
  bool kept_ = false;
};

}  // namespace

Result<void> Downloader::download_to_file_blocking(std::string_view url, const fs::path& target,
                                                   const std::atomic<bool>* cancel) const {
  const fs::path dir = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  PartFile part(dir / ("." + target.filename().native() + "." + new_uuid_v4() + ".part"));
  std::string error;
  if (!part.open(error)) return ZorvaneError::file_system(target, error);

  std::string write_error;
  auto sink = [&](std::string_view chunk, std::string& sink_error) {
    if (write_all(part.fd(), chunk, write_error)) return true;
    write_error = "Failed to write temporary file: " + write_error;
    sink_error = write_error;
    return false;
  };
  Result<Response> response = get(url, sink, cancel);
  if (!write_error.empty()) return ZorvaneError::file_system(target, write_error);
  if (!response) return std::move(response).error();

  if (!part.sync_and_close(error)) return ZorvaneError::file_system(target, error);
  if (::rename(part.path().c_str(), target.c_str()) != 0) {
    return ZorvaneError::file_system(target, "Failed to rename temporary file into place: " + errno_text(errno));
  }
  part.keep();
  // The rename survives a power cut once the directory is synced; the file
  // is complete either way, so a failure here changes nothing for callers.
  (void)sync_directory(dir, error);
  return ok();
}

}  // namespace zorvane
