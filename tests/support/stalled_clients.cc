/*
 * Each connection sends the same prebuilt pipeline and nothing ever reads from it, so answers pile
 * up in the socket buffers. Descriptors stay open until the destructor closes them.
 */
#include "support/stalled_clients.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace zorvane::testing {

StalledClients::StalledClients(uint16_t port, int count, const std::string& request, int pipelined) {
  std::string pipeline;
  pipeline.reserve(request.size() * static_cast<size_t>(pipelined));
  for (int i = 0; i < pipelined; ++i) pipeline += request;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int i = 0; i < count; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    // Stored before connect, so the destructor also closes a socket whose connection failed.
    fds_.push_back(fd);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) continue;
    // Blocking: a pipeline of a few kilobytes goes out without a wait.
    size_t off = 0;
    while (off < pipeline.size()) {
      // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that would end the
      // test. A short send resumes at off: 1000 of 3000 bytes leaves 2000 for the next pass.
      const ssize_t n = ::send(fd, pipeline.data() + off, pipeline.size() - off, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    if (off == pipeline.size()) ++sent_;
  }
}

StalledClients::~StalledClients() {
  for (const int fd : fds_) ::close(fd);
}

}  // namespace zorvane::testing
