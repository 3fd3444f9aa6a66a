#include "zorvane/platform/sock_diag.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "zorvane/platform/unique_fd.h"

namespace zorvane::platform::sock_diag {
namespace {

// A TCP listener bound to `address` on a port the kernel picks.
struct Listener {
  UniqueFd fd;
  std::uint16_t port = 0;
};

Listener listen_on(const std::string& address, bool v6only = false, int backlog = 16) {
  Listener l;
  const bool v6 = address.find(':') != std::string::npos;
  l.fd = UniqueFd(::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!l.fd) return l;
  sockaddr_storage storage{};
  socklen_t length = 0;
  if (v6) {
    const int only = v6only ? 1 : 0;
    ::setsockopt(l.fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
    auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
    a->sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, address.c_str(), &a->sin6_addr);
    length = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&storage);
    a->sin_family = AF_INET;
    ::inet_pton(AF_INET, address.c_str(), &a->sin_addr);
    length = sizeof *a;
  }
  if (::bind(l.fd.get(), reinterpret_cast<sockaddr*>(&storage), length) != 0 || ::listen(l.fd.get(), backlog) != 0) {
    l.fd.reset();
    return l;
  }
  ::getsockname(l.fd.get(), reinterpret_cast<sockaddr*>(&storage), &length);
  l.port = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                    : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
  return l;
}

// A non-blocking connect to 127.0.0.1:port, kept open; whether the kernel
// completed it within the call, as a TCP health check's first step does.
bool connects_at_once(std::uint16_t port, std::vector<UniqueFd>& kept) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(port);
  target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool done = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&target), sizeof target) == 0;
  if (!done && errno == EINPROGRESS) {
    pollfd ready{fd.get(), POLLOUT, 0};
    int err = -1;
    socklen_t len = sizeof err;
    done = ::poll(&ready, 1, 0) == 1 && ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
  }
  kept.push_back(std::move(fd));
  return done;
}

bool listed(std::uint16_t port) {
  std::vector<std::uint16_t> ports;
  EXPECT_EQ(loopback_listener_ports(ports), 0);
  EXPECT_TRUE(std::is_sorted(ports.begin(), ports.end()));
  return std::binary_search(ports.begin(), ports.end(), port);
}

// What the reading lists is what a connect to 127.0.0.1 reaches at once: a
// port it lists must take the connect, and one it leaves out must be one a
// health check has to try for itself.
TEST(LoopbackListenerPorts, ListsExactlyTheListenersAConnectTo127001Reaches) {
  const struct {
    const char* name;
    const char* address;
    bool v6only;
    bool reachable;
  } cases[] = {
      {"IPv4 loopback", "127.0.0.1", false, true},
      {"any IPv4 address", "0.0.0.0", false, true},
      {"any address, both families", "::", false, true},
      {"any IPv6 address only", "::", true, false},
      {"IPv6 loopback", "::1", false, false},
      {"another loopback address", "127.0.0.2", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Listener l = listen_on(c.address, c.v6only);
    if (!l.fd && std::string(c.address).find(':') != std::string::npos) continue;  // no IPv6 here
    ASSERT_TRUE(l.fd);
    EXPECT_EQ(listed(l.port), c.reachable);
    std::vector<UniqueFd> kept;
    EXPECT_EQ(connects_at_once(l.port, kept), c.reachable);
  }
  // A port nobody listens on, once its listener has gone.
  std::uint16_t gone = 0;
  {
    Listener l = listen_on("127.0.0.1");
    gone = l.port;
  }
  EXPECT_FALSE(listed(gone));
}

// A listener whose accept queue is full (connections that nobody accepts)
// is left to the connect: the kernel may drop a further one.
TEST(LoopbackListenerPorts, LeavesOutAListenerWhoseAcceptQueueIsFull) {
  Listener l = listen_on("127.0.0.1", false, 1);
  ASSERT_TRUE(l.fd);
  EXPECT_TRUE(listed(l.port));
  std::vector<UniqueFd> waiting;
  ASSERT_TRUE(connects_at_once(l.port, waiting));
  // Kernels differ by one on when a queue is full; past that the reading
  // must leave the port out.
  for (int i = 0; i < 3; ++i) (void)connects_at_once(l.port, waiting);
  EXPECT_FALSE(listed(l.port));
}

}  // namespace
}  // namespace zorvane::platform::sock_diag
