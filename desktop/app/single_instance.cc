/*
 * Uses bind on an abstract socket name as the lock: whoever binds it holds the name until the
 * socket closes. claim_single_instance binds and listens, or, when the name is in use, connects to
 * the holder; no data is sent, since the connection itself is the message. The holder counts these
 * connections in accept_pending.
 */
#include "desktop/app/single_instance.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

namespace zorvane::desktop::app {
namespace {

// An abstract address: a leading NUL, then the name (not NUL-terminated).
socklen_t abstract_address(const std::string& name, sockaddr_un& address) {
  // The zeroing also supplies the leading NUL that makes the address abstract.
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  const size_t length = std::min(name.size(), sizeof address.sun_path - 1);
  std::memcpy(address.sun_path + 1, name.data(), length);
  // The length stops at the name's end, because trailing zeros would count as part of an abstract
  // name.
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + length);
}

// Reads errno, so it must run before any call that may change it.
ZorvaneError socket_error(std::string_view what) {
  return ZorvaneError::platform(fmt::format("single instance: cannot {}: {}", what, std::strerror(errno)));
}

// True when a running instance accepted the connection.
bool tell_running_instance(const sockaddr_un& address, socklen_t length) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // Succeeds as soon as the connection is queued in the backlog; the holder need not be accepting
  // at that moment.
  const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0;
  ::close(fd);
  return connected;
}

}  // namespace

InstanceListener::~InstanceListener() {
  if (fd_ >= 0) ::close(fd_);
}

int InstanceListener::accept_pending() {
  int count = 0;
  while (true) {
    // Relies on a non-blocking fd_: on a blocking one the last accept4 would wait instead of
    // ending the loop.
    const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      if (errno == EINTR) continue;
      return count;  // EAGAIN: nothing more waiting
    }
    ::close(client);
    ++count;
  }
}

std::string default_instance_name() { return fmt::format("zorvane-desktop-{}", ::getuid()); }

Result<std::optional<InstanceListener>> claim_single_instance(const std::string& name) {
  sockaddr_un address;
  const socklen_t length = abstract_address(name, address);
  // A holder that is just ending may refuse the connection and free the name
  // a moment later: try a few times.
  for (int attempt = 0; attempt < 5; ++attempt) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return socket_error("create a socket");
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0) {
      if (::listen(fd, 16) != 0) {
        ZorvaneError error = socket_error("listen");
        ::close(fd);
        return error;
      }
      return std::optional<InstanceListener>(InstanceListener(fd));
    }
    // Saved because close may overwrite it.
    const int bind_errno = errno;
    ::close(fd);
    if (bind_errno != EADDRINUSE) {
      errno = bind_errno;
      return socket_error("bind");
    }
    if (tell_running_instance(address, length)) return std::optional<InstanceListener>();
    ::usleep(50'000);
  }
  // Reached after five rounds, about 250 ms of waiting; errno is set again because later calls may
  // have changed it.
  errno = EADDRINUSE;
  return socket_error("bind");
}

}  // namespace zorvane::desktop::app
