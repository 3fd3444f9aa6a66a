// A small HTTP/1.1 server on 127.0.0.1 answering canned responses by path,
// for tests of HTTP clients. Each connection gets one response and is closed.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace zorvane::testing {

struct CannedResponse {
  int status = 200;
  std::string reason = "OK";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Announce `body.size() + 1` bytes, send the body, then hold the connection
  // open without the last byte until the server stops.
  bool stall_body = false;
  // Accept the request and send nothing at all until the server stops.
  bool stall_headers = false;
  // Answer only this long after the request came (a slow download), or
  // never when the server stops first.
  std::chrono::milliseconds delay{0};
};

class LoopbackHttpServer {
 public:
  LoopbackHttpServer();
  ~LoopbackHttpServer();
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  // Paths without a route answer 404 with an empty body.
  void route(const std::string& path, CannedResponse response);
  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:{port}{path}"
  std::string url(std::string_view path) const;
  // The request heads received so far (request line and headers).
  std::vector<std::string> requests() const;
  // Stalled connections that the client closed (rather than the server's stop).
  int closed_by_client() const { return closed_by_client_.load(); }

 private:
  void accept_loop();
  void serve(int fd);
  bool wait_readable(int fd) const;  // false when the server is stopping

  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> closed_by_client_{0};
  mutable std::mutex mu_;
  std::map<std::string, CannedResponse> routes_;
  std::vector<std::string> requests_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

}  // namespace zorvane::testing
