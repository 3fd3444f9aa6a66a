/*
 * Serves canned HTTP responses with one accepting thread and one thread for each connection, all
 * blocking in poll on their own socket and on a shared wake pipe. Routes and recorded requests are
 * shared with the test's thread under a mutex. A worker reads one request head, records it, copies
 * its route, then answers, delays or stalls. Destruction makes the wake pipe readable, which ends
 * the waits, and then joins the threads before it closes the shared descriptors.
 */
#include "support/loopback_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace zorvane::testing {
namespace {

void send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    // A client that hung up ends the sending quietly; MSG_NOSIGNAL keeps SIGPIPE from killing the
    // test program.
    if (n <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

LoopbackHttpServer::LoopbackHttpServer() {
  if (::pipe(wake_) != 0) throw std::runtime_error("pipe failed");
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, which getsockname reads back below.
  addr.sin_port = 0;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 16) != 0) {
    throw std::runtime_error("cannot listen on 127.0.0.1");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, because the thread uses the listening socket and the wake pipe at once.
  acceptor_ = std::thread([this] { accept_loop(); });
}

LoopbackHttpServer::~LoopbackHttpServer() {
  stopping_ = true;
  // This byte is never read, so the pipe stays readable and one write wakes every waiting thread,
  // including those that start to wait later.
  const char byte = 1;
  (void)::write(wake_[1], &byte, 1);
  // The acceptor must end first: it appends to workers_ without a lock, so the loop below may walk
  // the vector only after this join.
  acceptor_.join();
  for (std::thread& t : workers_) t.join();
  ::close(listen_fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

void LoopbackHttpServer::route(const std::string& path, CannedResponse response) {
  std::lock_guard lock(mu_);
  routes_[path] = std::move(response);
}

std::string LoopbackHttpServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::vector<std::string> LoopbackHttpServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

bool LoopbackHttpServer::wait_readable(int fd) const {
  pollfd fds[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
  for (;;) {
    const int n = ::poll(fds, 2, -1);
    if (n < 0) continue;
    // The wake pipe is checked before the socket, so a stop wins even when data is waiting too.
    if (fds[1].revents != 0) return false;
    if (fds[0].revents != 0) return true;
  }
}

void LoopbackHttpServer::accept_loop() {
  while (wait_readable(listen_fd_)) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    workers_.emplace_back([this, fd] {
      serve(fd);
      ::close(fd);
    });
  }
}

void LoopbackHttpServer::serve(int fd) {
  std::string head;
  char buf[4096];
  while (head.find("\r\n\r\n") == std::string::npos) {
    if (!wait_readable(fd)) return;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    head.append(buf, static_cast<std::size_t>(n));
  }
  // Drops the blank line and whatever was received after it, so requests() holds only the head.
  head.resize(head.find("\r\n\r\n"));
  const auto sp1 = head.find(' ');
  const auto sp2 = head.find(' ', sp1 + 1);
  // The path lies between the first two spaces: "GET /a HTTP/1.1" has them at 3 and 6, so
  // substr(4, 2) gives "/a".
  const std::string path = sp1 == std::string::npos ? "" : head.substr(sp1 + 1, sp2 - sp1 - 1);
  CannedResponse r;
  {
    std::lock_guard lock(mu_);
    requests_.push_back(head);
    auto it = routes_.find(path);
    if (it != routes_.end()) {
      // Copied so that the lock is free during the delay or stall below, and route() can replace
      // the entry meanwhile.
      r = it->second;
    } else {
      r.status = 404;
      r.reason = "Not Found";
    }
  }
  if (r.stall_headers) {
    while (wait_readable(fd)) {
      if (::recv(fd, buf, sizeof buf, 0) <= 0) {
        ++closed_by_client_;
        return;
      }
    }
    return;
  }
  if (r.delay.count() > 0) {
    pollfd stopping = {wake_[0], POLLIN, 0};
    // A poll that runs its full time returns 0 and the answer goes out; the wake byte ends it
    // early and the connection closes unanswered.
    if (::poll(&stopping, 1, static_cast<int>(r.delay.count())) != 0) return;
  }
  std::string out = "HTTP/1.1 " + std::to_string(r.status) + " " + r.reason + "\r\n";
  for (const auto& [name, value] : r.headers) out += name + ": " + value + "\r\n";
  // With stall_body a body of "abc" is announced as 4 bytes, so the client keeps waiting for one
  // more.
  out += "Content-Length: " + std::to_string(r.body.size() + (r.stall_body ? 1 : 0)) + "\r\n";
  out += "Connection: close\r\n\r\n";
  out += r.body;
  send_all(fd, out);
  if (r.stall_body) {
    // Hold the connection until the client gives up or the server stops.
    while (wait_readable(fd)) {
      if (::recv(fd, buf, sizeof buf, 0) <= 0) {
        ++closed_by_client_;
        return;
      }
    }
  }
  ::shutdown(fd, SHUT_WR);
}

}  // namespace zorvane::testing
