// The service the agent bench runs fifty (or five hundred) of, under the
// agent and under each peer alike: listens on 127.0.0.1:{port} (its first
// argument) and accepts and closes every connection (what a TCP health check
// needs), and, unless its second argument is "silent", writes one numbered
// line a second to standard output, as a service that logs does. Ends on
// SIGTERM (the default action).
//
//   zorvane_fleet_service 40123          one line a second
//   zorvane_fleet_service 40123 silent   no output at all
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PORT [silent]\n", argv[0]);
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const bool logging = argc < 3 || std::strcmp(argv[2], "silent") != 0;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
    std::fprintf(stderr, "fleet service: cannot listen on 127.0.0.1:%d: %s\n", port, std::strerror(errno));
    return 1;
  }
  using clock = std::chrono::steady_clock;
  auto next_line = clock::now() + std::chrono::seconds(1);
  for (unsigned long line = 1;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next_line - clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, logging ? static_cast<int>(left < 0 ? 0 : left) : -1);
    if (ready > 0) {
      const int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (client >= 0) ::close(client);
    }
    if (logging && clock::now() >= next_line) {
      const std::string text = "fleet service on port " + std::to_string(port) + ": line " + std::to_string(line++) + "\n";
      (void)::write(STDOUT_FILENO, text.data(), text.size());
      next_line += std::chrono::seconds(1);
    }
  }
}
