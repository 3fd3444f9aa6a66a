// Ending a binary service's process group and making sure its port is free:
// SIGTERM to the group, a grace period of probes every 500 ms, SIGKILL, and a
// verification period that accepts a zombie as dead; the owner of a local port
// from the socket table; the wait for a port to be released.
//
// Every signal goes through the platform's guarded kill, so a pid of 0 or 1,
// one beyond the signed range, this process or its own group is never
// signalled. Whether a stop has succeeded is judged by the whole group: a
// leader that is gone while members of its group live on does not end the
// stop early.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "zorvane/platform/system.h"
#include "zorvane/result.h"

namespace zorvane::reconciler {

// Where the stop and the port wait take their pauses and read the monotonic
// clock: the runtime's timers, or a test's own clock.
class Pacer {
 public:
  virtual ~Pacer() = default;
  // Fails when the waiting task was cancelled; the caller then takes no further step.
  virtual boost::asio::awaitable<Result<void>> pause(std::chrono::nanoseconds duration) = 0;
  virtual std::chrono::steady_clock::time_point now() = 0;
};

// The runtime's timers and the steady clock.
Pacer& real_pacer();

// How long a process group that outlived its grace time gets after SIGKILL
// (20 checks 500 ms apart) before the stop gives up.
inline constexpr std::chrono::seconds kKillWait{10};

// Ends the process group whose id is `pid` (SIGTERM, then SIGKILL when it
// outlives `grace`). Success also when no such group exists. Errors:
// ServiceControl when the process survives SIGKILL for 10 seconds; Process
// when `pid` may not be signalled (nothing is sent then).
boost::asio::awaitable<Result<void>> stop_process(platform::System& system, std::string_view service_name,
                                                  uint32_t pid, std::chrono::nanoseconds grace,
                                                  Pacer& pacer = real_pacer());

// The pid of the first process in the socket table (TCP and UDP, IPv4 and
// IPv6, any state) holding a socket on local `port`; none when nobody does.
// Error: Process "Failed to get sockets: {cause}".
Result<std::optional<uint32_t>> check_port_ownership(platform::System& system, uint16_t port);

// Checks at once and then every 100 ms until the port has no owner. Error:
// Timeout once more than `timeout` has passed.
boost::asio::awaitable<Result<void>> wait_for_port_release(platform::System& system, uint16_t port,
                                                           std::chrono::nanoseconds timeout,
                                                           Pacer& pacer = real_pacer());

}  // namespace zorvane::reconciler
