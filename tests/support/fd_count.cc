/*
 * Walks /proc/self/fd to count descriptors or to pair each with its link target; the comparison
 * takes a fresh snapshot and looks up its entries in the older one.
 */
#include "support/fd_count.h"

#include <unistd.h>

#include <filesystem>
#include <string>

namespace zorvane::testing {

int open_fd_count() {
  int n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n - 1;  // the iterator's own descriptor
}

FdSnapshot open_fds() {
  FdSnapshot fds;
  // The iterator's own descriptor names the directory it reads.
  const std::string own = "/proc/" + std::to_string(::getpid()) + "/fd";
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::error_code link_ec;
    const auto target = std::filesystem::read_symlink(it->path(), link_ec);
    // For pid 4000 the iterator's own link reads /proc/4000/fd, not /proc/self/fd; an entry whose
    // link cannot be read is left out too.
    if (link_ec || target == own) continue;
    fds.emplace(std::stoi(it->path().filename().string()), target.string());
  }
  return fds;
}

std::vector<std::string> fds_opened_since(const FdSnapshot& before) {
  std::vector<std::string> opened;
  for (const auto& [fd, target] : open_fds()) {
    const auto was = before.find(fd);
    // With 7 -> socket:[1] before and 7 -> socket:[2] now, the number matches but the target
    // differs, so 7 is reported.
    if (was != before.end() && was->second == target) continue;
    opened.push_back(std::to_string(fd) + " -> " + target);
  }
  return opened;
}

}  // namespace zorvane::testing
