// The descriptors of a server's listener: every one is closed on exec, so a
// child process started while the server runs (a binary service, the
// desktop's URL opener and helpers) never holds the port after we stop.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "zorvane/http/server.h"
#include "zorvane/runtime/runtime.h"

namespace zorvane::http {
namespace {

// Every descriptor of this process that listens on TCP `port`, with its
// close-on-exec flag.
struct ListeningFd {
  int fd;
  bool close_on_exec;
};
std::vector<ListeningFd> listening_on(uint16_t port) {
  std::vector<ListeningFd> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    int listening = 0;
    socklen_t size = sizeof listening;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || listening == 0) continue;
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 || address.ss_family != AF_INET) {
      continue;
    }
    if (ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port) != port) continue;
    const int flags = ::fcntl(fd, F_GETFD);
    found.push_back({fd, flags >= 0 && (flags & FD_CLOEXEC) != 0});
  }
  return found;
}

TEST(ServerDescriptors, EveryDescriptorOfAListenerIsClosedOnExec) {
  runtime::Runtime rt(3);
  rt.start();
  for (const bool loops : {true, false}) {
    SCOPED_TRACE(loops ? "the listener on a connection loop" : "the listener on the executor");
    ServerOptions options;
    options.connection_loops = loops;
    auto bound = Server::bind(rt.executor(), "127.0.0.1", 0,
                              make_handler([](Request&) -> boost::asio::awaitable<Response> {
                                co_return Response::empty(204);
                              }),
                              options);
    ASSERT_TRUE(bound.ok()) << bound.error().to_string();
    const std::shared_ptr<Server> server = std::move(bound).value();
    const auto listening = listening_on(server->port());
    // One descriptor, whichever thread accepts.
    EXPECT_EQ(listening.size(), 1u);
    for (const ListeningFd& l : listening) EXPECT_TRUE(l.close_on_exec) << "descriptor " << l.fd;
    server->shutdown();
  }
  rt.stop();
  rt.join();
}

}  // namespace
}  // namespace zorvane::http
