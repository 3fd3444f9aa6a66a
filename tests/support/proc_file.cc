/*
 * Reads a whole file in chunks until read returns 0, without asking for its size first, since
 * files under /proc commonly report a size of 0.
 */
#include "support/proc_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace zorvane::testing {

std::string read_proc_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      text.append(buf, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      // A signal interrupted the read before any data came; what was gathered stays valid.
      continue;
    } else {
      if (n < 0) text.clear();  // gone while we read: nothing to go by
      break;
    }
  }
  ::close(fd);
  return text;
}

}  // namespace zorvane::testing
