// TCP ports for tests of servers: a free one to hand out, a listener that
// holds one, and loopback probes of one.
#pragma once

#include <cstdint>
#include <string>

namespace zorvane::testing {

// A port that was free on 0.0.0.0 a moment ago and that no other test
// program is handed while this one runs: taken below the kernel's range for
// port 0 and outgoing connections (so no socket of another program gets it
// by chance), and claimed with a lock file under /tmp/zorvane-test-ports
// that this process holds to its end (so a port that a test's service frees
// between two of its agents stays that test's).
std::uint16_t free_port();

// Whether a listener on 0.0.0.0:port could be opened now (SO_REUSEADDR on).
bool port_bindable(std::uint16_t port);

// A blocking TCP connection to 127.0.0.1:port: its descriptor, which the
// caller closes; -1 when the connection fails.
int connect_loopback(std::uint16_t port);

// Whether a connection to 127.0.0.1:port is accepted now.
bool accepts_connections(std::uint16_t port);

// Connects to 127.0.0.1:port and reads until the peer closes (at most
// 64 KiB, 5 seconds); empty when the connection fails.
std::string read_from(std::uint16_t port);

// A TCP listener on 0.0.0.0 holding a port until it dies.
class HeldPort {
 public:
  explicit HeldPort(std::uint16_t port = 0);  // 0 picks a free port
  ~HeldPort();
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;

  std::uint16_t port() const { return port_; }
  void release();

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace zorvane::testing
