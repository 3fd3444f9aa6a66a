#include "zorvane/reconciler/output/rotating_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "zorvane/utils/files.h"

namespace zorvane::reconciler {
namespace {

std::filesystem::path rotated_path(const std::filesystem::path& log, uint64_t number) {
  std::filesystem::path p = log;
  p += "." + std::to_string(number);
  return p;
}

// The numbers N of the rotated files "name.N" beside the log, highest first.
// Only plain decimal suffixes count ("name.01" or "name.1x" are someone else's).
std::vector<uint64_t> rotated_numbers(const std::filesystem::path& log) {
  std::vector<uint64_t> numbers;
  const std::filesystem::path dir = log.has_parent_path() ? log.parent_path() : std::filesystem::path(".");
  const std::string prefix = log.filename().native() + ".";
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().native();
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
    const std::string_view digits = std::string_view(name).substr(prefix.size());
    if (digits[0] == '0' || digits.size() > 18) continue;
    uint64_t n = 0;
    const auto [end_ptr, err] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (err != std::errc() || end_ptr != digits.data() + digits.size()) continue;
    numbers.push_back(n);
  }
  std::sort(numbers.begin(), numbers.end(), std::greater<>());
  return numbers;
}

}  // namespace

RotatingLog::RotatingLog(std::filesystem::path path, LogLimits limits, LogFileCalls calls)
    : path_(std::move(path)), limits_(limits), calls_(std::move(calls)) {
  // A zero limit could never make progress; one byte per file is the least.
  limits_.max_bytes = std::max<uint64_t>(limits_.max_bytes, 1);
  if (!calls_.open) {
    // The owner's alone: a service's output may show its secrets.
    calls_.open = [](const std::filesystem::path& p) {
      return ::open(p.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kPrivateFileMode);
    };
  }
  if (!calls_.write) calls_.write = [](int fd, const char* data, size_t size) { return ::write(fd, data, size); };
  if (path_.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path_.parent_path(), ec);
  }
  open_current();
}

void RotatingLog::open_current() {
  // Called with no file open, so nothing is closed here and errno is the open's.
  fd_.reset(calls_.open(path_));
  if (!fd_) {
    open_error_ = std::error_code(errno, std::system_category());
    return;
  }
  open_error_.clear();
  struct stat st {};
  // Output of earlier runs (or of this one, before a failed open) stays and
  // counts toward the limit.
  if (::fstat(fd_.get(), &st) == 0) count_ = static_cast<uint64_t>(st.st_size);
}

Result<void> RotatingLog::write(std::string_view bytes) {
  // Space may have come back since the file could not be opened.
  if (!fd_) open_current();
  while (count_ + bytes.size() > limits_.max_bytes) {
    const uint64_t fit = count_ < limits_.max_bytes ? limits_.max_bytes - count_ : 0;
    Result<void> written = write_current(bytes.substr(0, fit));
    if (!written) {
      dropped_ += bytes.size() - fit;
      return written;
    }
    rotate();
    bytes.remove_prefix(fit);
  }
  return write_current(bytes);
}

Result<void> RotatingLog::write_current(std::string_view bytes) {
  if (!fd_) {
    count_ += bytes.size();
    dropped_ += bytes.size();
    return ok();
  }
  while (!bytes.empty()) {
    const ssize_t n = calls_.write(fd_.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      dropped_ += bytes.size();
      return ZorvaneError::io(std::error_code(error, std::system_category()));
    }
    count_ += static_cast<uint64_t>(n);
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return ok();
}

void RotatingLog::rotate() {
  // Every rotated file moves up by one, the oldest first so nothing is
  // overwritten. If a rename fails the rotation is given up and the current
  // file simply keeps growing for another round: no output is ever lost to a
  // failed rotation.
  const std::vector<uint64_t> numbers = rotated_numbers(path_);
  for (const uint64_t n : numbers) {
    if (::rename(rotated_path(path_, n).c_str(), rotated_path(path_, n + 1).c_str()) != 0) {
      count_ = 0;
      return;
    }
  }
  if (::rename(path_.c_str(), rotated_path(path_, 1).c_str()) != 0 && errno != ENOENT) {
    count_ = 0;
    return;
  }
  fd_.reset();
  count_ = 0;
  open_current();
  // Only numbers 1 to max_files remain, deleted from the oldest down.
  std::vector<uint64_t> shifted{1};
  for (const uint64_t n : numbers) shifted.push_back(n + 1);
  std::sort(shifted.begin(), shifted.end(), std::greater<>());
  for (const uint64_t n : shifted) {
    if (n > limits_.max_files) ::unlink(rotated_path(path_, n).c_str());
  }
}

}  // namespace zorvane::reconciler
