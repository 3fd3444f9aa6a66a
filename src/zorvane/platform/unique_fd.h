// An owned POSIX file descriptor, closed when its owner dies or takes
// another one. The one owner of a raw descriptor in every room: archive
// extraction, the platform layer's /proc walks, a child's set-up and its
// gate, a command's pipes and a detached child's pidfd, a service's output
// pipes and rotating logs, the log-pattern probe and the data directory's
// lock.
//
//   platform::UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
//   if (!fd) return os_error(errno);
//   ::read(fd.get(), buffer, size);
//
// Move-only. release() hands the descriptor to another owner without closing
// it; reset(fd) closes the one held (if any) and holds `fd` instead. Nothing
// here reports the result of close(2): by then the descriptor is gone either
// way.
#pragma once

#include <unistd.h>

#include <utility>

namespace zorvane::platform {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }

  // The descriptor, no longer owned here; -1 when none was held.
  int release() { return std::exchange(fd_, -1); }
  // Closes the descriptor held, if any, and holds `fd` (-1: none).
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

}  // namespace zorvane::platform
