#include "zorvane/platform/sock_diag.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zorvane::platform::sock_diag {
namespace {

// TCP_TIME_WAIT, TCP_LISTEN and TCP_NEW_SYN_RECV as the kernel numbers them.
constexpr unsigned kTimeWait = 6;
constexpr unsigned kListen = 10;
constexpr unsigned kNewSynRecv = 12;

class NetlinkSocket {
 public:
  NetlinkSocket() : fd_(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)) {}
  ~NetlinkSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  NetlinkSocket(const NetlinkSocket&) = delete;
  NetlinkSocket& operator=(const NetlinkSocket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

std::string address_text(int family, const __be32* words) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (::inet_ntop(family, words, buf, sizeof buf) == nullptr) return {};
  return buf;
}

}  // namespace

int list_sockets(Protocol protocol, Family family, std::vector<SocketEntry>& out, bool listeners_only) {
  NetlinkSocket sock;
  if (sock.fd() < 0) return errno;
  const int af = family == Family::V4 ? AF_INET : AF_INET6;

  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  message.request.sdiag_family = static_cast<__u8>(af);
  message.request.sdiag_protocol = protocol == Protocol::Tcp ? IPPROTO_TCP : IPPROTO_UDP;
  message.request.idiag_states = listeners_only ? (1u << kListen) : ~((1u << kTimeWait) | (1u << kNewSynRecv));
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(sock.fd(), &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    return errno;
  }

  alignas(nlmsghdr) char buffer[32768];
  const size_t first = out.size();
  while (true) {
    const ssize_t n = ::recv(sock.fd(), buffer, sizeof buffer, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      out.resize(first);
      return err;
    }
    if (n == 0) break;
    auto remaining = static_cast<unsigned>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, remaining); h = NLMSG_NEXT(h, remaining)) {
      if (h->nlmsg_type == NLMSG_DONE) return 0;
      if (h->nlmsg_type == NLMSG_ERROR) {
        const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
        out.resize(first);
        return e->error != 0 ? -e->error : EIO;
      }
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
      const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      SocketEntry e;
      e.protocol = protocol;
      e.family = family;
      e.local_address = address_text(af, m->id.idiag_src);
      e.local_port = ntohs(m->id.idiag_sport);
      e.remote_address = address_text(af, m->id.idiag_dst);
      e.remote_port = ntohs(m->id.idiag_dport);
      e.state = static_cast<SocketState>(m->idiag_state);
      e.uid = m->idiag_uid;
      e.inode = m->idiag_inode;
      out.push_back(std::move(e));
    }
  }
  return 0;
}

}  // namespace zorvane::platform::sock_diag
