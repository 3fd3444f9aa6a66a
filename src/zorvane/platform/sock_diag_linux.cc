#include "zorvane/platform/sock_diag.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>

namespace zorvane::platform::sock_diag {
namespace {

// TCP_TIME_WAIT, TCP_LISTEN and TCP_NEW_SYN_RECV as the kernel numbers them.
constexpr unsigned kTimeWait = 6;
constexpr unsigned kListen = 10;
constexpr unsigned kNewSynRecv = 12;
// The loopback device's index, the same in every network namespace.
constexpr unsigned kLoopbackIndex = 1;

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

// Asks the kernel for the sockets of `protocol` in family `af` whose state
// is in `states` (a bit per state) and calls `each` with every answer and
// its attributes. 0, or the errno that made the reading fail.
template <class Each>
int dump(int af, int protocol, unsigned states, Each&& each) {
  NetlinkSocket sock;
  if (sock.fd() < 0) return errno;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  message.request.sdiag_family = static_cast<__u8>(af);
  message.request.sdiag_protocol = static_cast<__u8>(protocol);
  message.request.idiag_states = states;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(sock.fd(), &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    return errno;
  }
  alignas(nlmsghdr) char buffer[32768];
  while (true) {
    const ssize_t n = ::recv(sock.fd(), buffer, sizeof buffer, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return 0;
    auto remaining = static_cast<unsigned>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, remaining); h = NLMSG_NEXT(h, remaining)) {
      if (h->nlmsg_type == NLMSG_DONE) return 0;
      if (h->nlmsg_type == NLMSG_ERROR) {
        const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
        return e->error != 0 ? -e->error : EIO;
      }
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
      const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      const auto* attrs = reinterpret_cast<const rtattr*>(m + 1);
      const unsigned attrs_len = h->nlmsg_len - NLMSG_LENGTH(sizeof(inet_diag_msg));
      each(*m, attrs, attrs_len);
    }
  }
}

// The value of the one-byte attribute `type`, when the answer carries it.
std::optional<std::uint8_t> byte_attribute(const rtattr* attrs, unsigned len, unsigned short type) {
  for (const rtattr* a = attrs; RTA_OK(a, len); a = RTA_NEXT(a, len)) {
    if (a->rta_type == type && RTA_PAYLOAD(a) >= 1) return *static_cast<const std::uint8_t*>(RTA_DATA(a));
  }
  return std::nullopt;
}

// Whether a connect to 127.0.0.1 reaches this listener and it has room for
// the connection: bound to 127.0.0.1 or to any IPv4 address, or to any IPv6
// address (or 127.0.0.1 mapped) without IPV6_V6ONLY; on no device or the
// loopback; its accept queue not full.
bool takes_loopback_connect(int af, const inet_diag_msg& m, const rtattr* attrs, unsigned attrs_len) {
  if (m.id.idiag_if != 0 && m.id.idiag_if != kLoopbackIndex) return false;
  if (m.idiag_rqueue >= m.idiag_wqueue) return false;
  const __be32* a = m.id.idiag_src;
  if (af == AF_INET) return a[0] == htonl(INADDR_ANY) || a[0] == htonl(INADDR_LOOPBACK);
  // An IPv6 listener reports whether it refuses IPv4 (always, for listeners);
  // without the attribute it is taken for one that does.
  if (byte_attribute(attrs, attrs_len, INET_DIAG_SKV6ONLY).value_or(1) != 0) return false;
  const bool any = a[0] == 0 && a[1] == 0 && a[2] == 0 && a[3] == 0;
  const bool mapped_loopback = a[0] == 0 && a[1] == 0 && a[2] == htonl(0xffff) && a[3] == htonl(INADDR_LOOPBACK);
  return any || mapped_loopback;
}

}  // namespace

int list_sockets(Protocol protocol, Family family, std::vector<SocketEntry>& out, bool listeners_only) {
  const int af = family == Family::V4 ? AF_INET : AF_INET6;
  const unsigned states = listeners_only ? (1u << kListen) : ~((1u << kTimeWait) | (1u << kNewSynRecv));
  const size_t first = out.size();
  const int err = dump(af, protocol == Protocol::Tcp ? IPPROTO_TCP : IPPROTO_UDP, states,
                       [&](const inet_diag_msg& m, const rtattr*, unsigned) {
                         SocketEntry e;
                         e.protocol = protocol;
                         e.family = family;
                         e.local_address = address_text(af, m.id.idiag_src);
                         e.local_port = ntohs(m.id.idiag_sport);
                         e.remote_address = address_text(af, m.id.idiag_dst);
                         e.remote_port = ntohs(m.id.idiag_dport);
                         e.state = static_cast<SocketState>(m.idiag_state);
                         e.uid = m.idiag_uid;
                         e.inode = m.idiag_inode;
                         out.push_back(std::move(e));
                       });
  if (err != 0) out.resize(first);
  return err;
}

int loopback_listener_ports(std::vector<std::uint16_t>& out) {
  out.clear();
  for (const int af : {AF_INET, AF_INET6}) {
    const int err = dump(af, IPPROTO_TCP, 1u << kListen, [&](const inet_diag_msg& m, const rtattr* attrs, unsigned len) {
      if (takes_loopback_connect(af, m, attrs, len)) out.push_back(ntohs(m.id.idiag_sport));
    });
    // Without IPv6 in the kernel there is no IPv6 listener to find.
    if (err != 0 && !(af == AF_INET6 && (err == EAFNOSUPPORT || err == ENOENT || err == EINVAL))) {
      out.clear();
      return err;
    }
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return 0;
}

}  // namespace zorvane::platform::sock_diag
