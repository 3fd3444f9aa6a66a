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
#include "zorvane/utils/held_temporary.h"
#include "zorvane/utils/uuid.h"

namespace zorvane {
namespace {

namespace fs = std::filesystem;

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// The temporary file, held (held_temporary.h) while it is written, removed
// unless it was renamed into place. One a process ended during the download
// left behind is removed at the next start (the source cache's sweep).
class PartFile {
 public:
  explicit PartFile(fs::path path) : path_(std::move(path)) {}
  ~PartFile() {
    const bool created = fd_.valid();
    fd_.reset();
    if (created && !kept_) ::unlink(path_.c_str());
  }
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;

  bool open(std::string& error) {
    const int err = create_held_file(path_, fd_);
    if (err != 0) error = fmt::format("Failed to create temporary file {}: {}", display_path(path_), errno_text(err));
    return err == 0;
  }
  int fd() const { return fd_.get(); }
  // Synced, then renamed over `target` while still held, so no sweep can
  // take it in between.
  bool sync_and_rename(const fs::path& target, std::string& error) {
    if (::fsync(fd_.get()) != 0) {
      error = "Failed to sync temporary file: " + errno_text(errno);
      return false;
    }
    if (::rename(path_.c_str(), target.c_str()) != 0) {
      error = "Failed to rename temporary file into place: " + errno_text(errno);
      return false;
    }
    kept_ = true;
    fd_.reset();  // synced already: the bytes are on the disk whatever close says
    return true;
  }

 private:
  fs::path path_;
  platform::UniqueFd fd_;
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

  if (!part.sync_and_rename(target, error)) return ZorvaneError::file_system(target, error);
  // The rename survives a power cut once the directory is synced; the file
  // is complete either way, so a failure here changes nothing for callers.
  (void)sync_directory(dir, error);
  return ok();
}

}  // namespace zorvane
