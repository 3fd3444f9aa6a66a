// The network's changes on Linux: a netlink route socket subscribed to the
// kernel's link, IPv4 address and IPv4 route notices. The kernel queues a
// notice on the socket for every change; the socket is only drained when
// asked, and a queue that overflowed (ENOBUFS) counts as a change.
#include "zorvane/platform/network_watch_linux.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cerrno>

namespace zorvane::platform {
namespace {

class RouteNotices final : public NetworkWatch {
 public:
  explicit RouteNotices(UniqueFd socket) : socket_(std::move(socket)) {}

  bool changed() override {
    bool any = false;
    alignas(nlmsghdr) char buffer[8192];
    for (;;) {
      const ssize_t n = ::recv(socket_.get(), buffer, sizeof buffer, MSG_DONTWAIT);
      if (n > 0) {
        any = true;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return any;
      return true;  // lost notices (ENOBUFS), or a socket that cannot be read
    }
  }

 private:
  UniqueFd socket_;
};

}  // namespace

std::unique_ptr<NetworkWatch> make_network_watch() {
  UniqueFd socket(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE));
  if (!socket) return nullptr;
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV4_ROUTE;
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) return nullptr;
  return std::make_unique<RouteNotices>(std::move(socket));
}

}  // namespace zorvane::platform
