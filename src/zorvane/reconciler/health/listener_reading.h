// The TCP listeners of the loopback as the checks of one reconciliation pass
// see them: read from the kernel once, at the first TCP check of the pass
// that asks, and shared by the others.
//
//   ListenerReading listeners;                          // one per pass
//   co_await checker.check(instance, config, &listeners);   // each TCP check asks it first
//
// Why: a TCP check's connect to 127.0.0.1 runs the kernel's whole handshake
// and the close in the checker's own time, and at rest that was the largest
// part of the agent's CPU (one connect per check, every 10 s per service).
// One reading of the listeners (platform::sock_diag::loopback_listener_ports,
// two netlink requests) answers every TCP check of a pass whose port has a
// listener a connect would reach, without touching the service. A port it
// does not list is checked with a connect as before, so every failure is the
// connect's own, with the system's text. The reading is taken after the pass
// began, so it is never older than the pass's decision to check; a check
// outside a pass (one a request asks for) has no reading and connects.
//
// Thread-safe: the checks of a pass run at once.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

namespace zorvane::reconciler {

class ListenerReading {
 public:
  // The kernel's table, or another (tests): fills the ports, ascending, and
  // returns 0, or an errno.
  using Reader = std::function<int(std::vector<std::uint16_t>&)>;

  ListenerReading();
  explicit ListenerReading(Reader reader);

  // Whether the reading lists `port` as reached at once by a connect to
  // 127.0.0.1. Reads on the first call; a reading that failed lists nothing
  // (every check then connects).
  bool reachable(std::uint16_t port);
  // How many times the table was read (0 or 1).
  int readings() const;

 private:
  Reader reader_;
  mutable std::mutex mu_;
  std::optional<std::vector<std::uint16_t>> ports_;
  int readings_ = 0;
};

}  // namespace zorvane::reconciler
