// The loopback probe against real listeners: answers by status, a closed
// port, and a listener that accepts and never answers (bounded by the time-out).
#include "desktop/core/http_probe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/loopback_http_server.h"
#include "support/ports.h"
#include "support/run_async.h"

namespace zorvane::desktop {
namespace {

TEST(LoopbackHttpProbe, ReportsTheStatusOrNothing) {
  testing::LoopbackHttpServer server;
  server.route("/ok", {204, "No Content", {}, ""});
  server.route("/busy", {503, "Service Unavailable", {}, "down"});
  // The refused case depends on this port having no listener on either loopback address.
  const std::uint16_t closed = testing::free_port();
  runtime::Runtime rt(2);
  LoopbackHttpProbe probe;
  struct Case {
    std::string host;
    std::uint16_t port;
    std::string path;
    std::optional<int> status;
  };
  // The last case uses a live port, so its empty result comes from the host failing to parse, not
  // from a refusal.
  const std::vector<Case> cases = {
      {"localhost", server.port(), "/ok", 204},      // ::1 refuses, 127.0.0.1 answers
      {"127.0.0.1", server.port(), "/busy", 503},
      {"localhost", closed, "/ok", std::nullopt},
      {"not an address", server.port(), "/ok", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(testing::run_async(rt, probe.get_status(c.host, c.port, c.path)), c.status) << c.host << c.path;
  }
}

TEST(LoopbackHttpProbe, AListenerThatNeverAnswersCountsAsNoAnswerWithinTheTimeOut) {
  testing::LoopbackHttpServer server;
  testing::CannedResponse hang;
  // The server takes the request but holds back its response head, so only the probe's time-out
  // can end the wait.
  hang.stall_headers = true;
  server.route("/api/orchestrator/status", hang);
  runtime::Runtime rt(2);
  LoopbackHttpProbe probe(std::chrono::milliseconds(300));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(testing::run_async(rt, probe.get_status("localhost", server.port(), "/api/orchestrator/status")),
            std::nullopt);
  // Far looser than the 300 ms limit, so a slow machine still passes while a probe that ignores
  // its time-out does not.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // The request did arrive, so the empty result isn't just a refused connection, and it was sent
  // only once.
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(LoopbackHttpProbe, LocalhostTriesIpv6LoopbackFirst) {
  // A listener on [::1] only; skipped where the host has no IPv6 loopback.
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  // Zero-initialised, so the port is 0 and the kernel picks a free one at bind; getsockname reads
  // it back below.
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_loopback;
  int one = 1;
  ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0) {
    ::close(fd);
    GTEST_SKIP() << "no IPv6 loopback here";
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::uint16_t port = ntohs(addr.sin6_port);
  // The socket is already listening, so the probe can connect before this thread reaches accept;
  // the backlog holds the connection. One connection is served, and the reply is sent without its
  // terminating NUL.
  std::thread answer([fd] {
    const int c = ::accept(fd, nullptr, nullptr);
    if (c < 0) return;
    char buf[1024];
    (void)::read(c, buf, sizeof buf);
    const char reply[] = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
    (void)::write(c, reply, sizeof reply - 1);
    ::close(c);
  });
  runtime::Runtime rt(2);
  LoopbackHttpProbe probe;
  // The listener takes IPv6 only, so a 204 shows that ::1 was tried.
  EXPECT_EQ(testing::run_async(rt, probe.get_status("localhost", port, "/livez")), 204);
  // Joined before fd is closed, because the thread uses it in accept.
  answer.join();
  ::close(fd);
}

}  // namespace
}  // namespace zorvane::desktop
