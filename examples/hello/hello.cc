// The binary service of the offline example: answers every HTTP request on
// 127.0.0.1:{port} (its first argument) with a short greeting and writes one
// line per request to its standard output, so the agent's log route has
// something to show. Ends on SIGTERM (the default action).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  const int port = argc > 1 ? std::atoi(argv[1]) : 7392;
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
    std::fprintf(stderr, "hello: cannot listen on 127.0.0.1:%d: %s\n", port, std::strerror(errno));
    return 1;
  }
  std::printf("hello: listening on 127.0.0.1:%d\n", port);
  std::fflush(stdout);
  for (unsigned long served = 1;; ++served) {
    const int client = ::accept(fd, nullptr, nullptr);
    if (client < 0) continue;
    char request[2048];
    const ssize_t n = ::read(client, request, sizeof request - 1);
    std::string line = n > 0 ? std::string(request, static_cast<size_t>(n)) : std::string();
    line = line.substr(0, line.find("\r\n"));
    const std::string body = "hello from the example service (request " + std::to_string(served) + ")\n";
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                               std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    (void)::write(client, answer.data(), answer.size());
    ::close(client);
    std::printf("hello: request %lu: %s\n", served, line.c_str());
    std::fflush(stdout);
  }
}
