// One GET to a loopback HTTP endpoint, judged by its status line alone.
//
// The agent's health is "its status route answers 2xx". HttpProbe is the
// interface the installer uses; LoopbackHttpProbe is the real one:
// - the whole probe has a time-out (2 s by default); a listener that accepts
//   and never answers is reported as no answer once it runs out, never held;
// - "localhost" is tried as ::1 and then as 127.0.0.1 (the second only when
//   the first refuses or cannot connect, within what is left of the time);
//   any other host must be a literal IPv4 or IPv6 address;
// - the request is HTTP/1.1 with "Connection: close"; only the status line
//   (after any 1xx interim answers) is read, never the body.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace zorvane::desktop {

class HttpProbe {
 public:
  virtual ~HttpProbe() = default;
  // The status code of the answer to GET http://{host}:{port}{path}, or none
  // when no answer came (refused, reset, malformed, timed out).
  virtual boost::asio::awaitable<std::optional<int>> get_status(std::string host, std::uint16_t port,
                                                                std::string path) = 0;
};

class LoopbackHttpProbe final : public HttpProbe {
 public:
  static constexpr std::chrono::milliseconds kDefaultTimeout{2000};
  explicit LoopbackHttpProbe(std::chrono::milliseconds timeout = kDefaultTimeout) : timeout_(timeout) {}

  boost::asio::awaitable<std::optional<int>> get_status(std::string host, std::uint16_t port,
                                                        std::string path) override;

 private:
  std::chrono::milliseconds timeout_;
};

}  // namespace zorvane::desktop
