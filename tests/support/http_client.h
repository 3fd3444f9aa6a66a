// Small loopback HTTP clients for tests: one request through libcurl, and a
// raw TCP connection for byte-exact and misbehaving clients.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace zorvane::testing {

struct HttpReply {
  long status = 0;       // 0 when the request failed
  long version = 0;      // 11 or 20
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string body;      // as sent (never decoded)
  std::string error;     // libcurl's text when the request failed

  // The first header of this (lower-case) name, or "" ; has() tells absence apart.
  std::string header(const std::string& name) const;
  bool has(const std::string& name) const;
};

struct HttpRequest {
  std::string method = "GET";
  std::vector<std::string> headers;  // "Name: value"
  std::string body;
  bool http2_prior_knowledge = false;
  std::chrono::milliseconds timeout{10000};
};

// One request to http://127.0.0.1:{port}{target}, on a connection of its own.
HttpReply http_request(uint16_t port, const std::string& target, const HttpRequest& request = {});

// A plain TCP connection to 127.0.0.1:port.
class RawConnection {
 public:
  explicit RawConnection(uint16_t port);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return fd_ >= 0; }
  bool send(const std::string& bytes);
  // Reads until `predicate(received so far)` holds, the peer closes, or the time is up.
  template <class Pred>
  std::string read_until(Pred predicate, std::chrono::milliseconds timeout);
  // Reads until the peer closes (or the time is up); true when it closed.
  bool wait_closed(std::chrono::milliseconds timeout, std::string* received = nullptr);
  // Reads one whole HTTP/1.1 answer with a content-length (or none) body.
  std::string read_response(std::chrono::milliseconds timeout);
  void close();

 private:
  // Appends what arrives within the time; false when the peer closed or failed.
  bool read_some(std::string& out, std::chrono::milliseconds timeout);
  int fd_ = -1;
  std::string pending_;
};

template <class Pred>
std::string RawConnection::read_until(Pred predicate, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  std::string got = std::move(pending_);
  pending_.clear();
  while (!predicate(got)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !read_some(got, left)) break;
  }
  return got;
}

}  // namespace zorvane::testing
