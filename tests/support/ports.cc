/*
 * Finds, holds and probes TCP ports for tests. A shared helper opens a listener on every local
 * address, and the free-port search, the bindability check and HeldPort all take its success as
 * the sign that a port is usable. The search also locks a file per port, because a probe socket
 * that is closed again reserves nothing. The client-side probes go through one blocking connection
 * to 127.0.0.1.
 */
#include "support/ports.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace zorvane::testing {
namespace {

sockaddr_in address(std::uint32_t host, std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(host);
  addr.sin_port = htons(port);
  return addr;
}

// A listening socket on 0.0.0.0:port, or -1.
int listen_on(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int on = 1;
  const sockaddr_in addr = address(INADDR_ANY, port);
  // SO_REUSEADDR has to be set before bind, or old connections in TIME_WAIT could make the port
  // look taken.
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::uint16_t bound_port(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

}  // namespace

int connect_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const sockaddr_in addr = address(INADDR_LOOPBACK, port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::uint16_t free_port() {
  // Below the kernel's ephemeral range (32768 and up by default).
  constexpr std::uint16_t kFirst = 20000;
  constexpr std::uint16_t kCount = 12000;
  static std::mutex mu;
  static std::vector<int> claims;  // held to the end of the process
  static std::mt19937 pick(std::random_device{}());
  std::lock_guard lock(mu);
  const std::filesystem::path dir = "/tmp/zorvane-test-ports";
  std::error_code ec;
  if (std::filesystem::create_directory(dir, ec)) {
    // Shared by root's runs and the unprivileged user's.
    ::chmod(dir.c_str(), 01777);
  }
  for (int attempt = 0; attempt < 4 * kCount; ++attempt) {
    // The remainder is 0 to 11999, so the port lies between 20000 and 31999.
    const auto port = static_cast<std::uint16_t>(kFirst + pick() % kCount);
    const std::string claim = (dir / std::to_string(port)).string();
    // Close-on-exec keeps the lock from living on in programs that the test starts.
    const int fd = ::open(claim.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0444);
    if (fd < 0) continue;
    // A flock belongs to one open of the file, so a port this same process claimed earlier is
    // refused here too.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd);
      continue;
    }
    const int probe = listen_on(port);
    if (probe < 0) {
      ::close(fd);
      continue;
    }
    ::close(probe);
    // Closing this descriptor would drop the lock, so a successful claim keeps it open.
    claims.push_back(fd);
    return port;
  }
  throw std::runtime_error("cannot find a free port");
}

bool port_bindable(std::uint16_t port) {
  const int fd = listen_on(port);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

bool accepts_connections(std::uint16_t port) {
  const int fd = connect_loopback(port);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

std::string read_from(std::uint16_t port) {
  const int fd = connect_loopback(port);
  if (fd < 0) return {};
  std::string out;
  char buf[4096];
  while (out.size() < 64 * 1024) {
    pollfd p{fd, POLLIN, 0};
    // Each wait gets its own 5 seconds; after a time-out or an error, the bytes received so far
    // are still returned.
    if (::poll(&p, 1, 5000) <= 0) break;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

HeldPort::HeldPort(std::uint16_t port) : fd_(listen_on(port)) {
  if (fd_ < 0) throw std::runtime_error("cannot hold port " + std::to_string(port));
  // For port 0 the kernel chose the number, so it is read back from the socket.
  port_ = bound_port(fd_);
}

HeldPort::~HeldPort() { release(); }

// Setting fd_ to -1 makes a second call, or the destructor after an early release, do nothing;
// port() keeps giving the old number.
void HeldPort::release() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace zorvane::testing
