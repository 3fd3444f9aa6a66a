// A stand-in for a service process: forked into a process group of its own,
// with a TCP listener on a loopback ephemeral port held by the process itself,
// by its child, by its grandchild (in the same group, or in a session of its
// own), or by nobody. Every process of it is killed when the object dies.
//
//   ListeningService stubborn(PortHolder::Self, {.reaped_on_exit = true, .holder_ignores_sigterm = true});
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <thread>

#include "support/child_process.h"
#include "zorvane/utils/timestamp.h"

namespace zorvane::testing {

enum class PortHolder { Self, Child, Grandchild, DetachedGrandchild, Nobody };

struct ListeningOptions {
  // A thread of its own reaps the leader as soon as it exits, as the init
  // process reaps the services of an orchestrator that died.
  bool reaped_on_exit = false;
  // The holder (the leader itself for Self and Nobody) ignores SIGTERM, so
  // only SIGKILL ends it; the levels above it do not.
  bool holder_ignores_sigterm = false;
};

class ListeningService {
 public:
  // Returns once the holder listens (and ignores SIGTERM when asked). Throws
  // when it cannot be set up.
  explicit ListeningService(PortHolder holder, ListeningOptions options = {});
  ~ListeningService();
  ListeningService(const ListeningService&) = delete;
  ListeningService& operator=(const ListeningService&) = delete;

  // The process a marker records: the leader of its group.
  pid_t pid() const { return leader_->pid(); }
  // The process holding the port (the leader itself for Self and Nobody).
  pid_t holder_pid() const { return holder_; }
  // 0 for Nobody.
  uint16_t port() const { return port_; }
  // The UTC time taken right after the fork, as a launcher records it.
  Timestamp started_at() const { return started_at_; }
  // With `reaped_on_exit`: the leader has exited and was reaped.
  bool reaped() const { return reaped_; }

 private:
  std::optional<ChildProcess> leader_;
  pid_t holder_ = 0;
  uint16_t port_ = 0;
  Timestamp started_at_{};
  bool detached_ = false;
  std::atomic<bool> reaped_{false};
  std::thread reaper_;
};

// A TCP listener of this process on a loopback ephemeral port, closed when
// the object dies.
class OwnListener {
 public:
  OwnListener();
  ~OwnListener();
  OwnListener(const OwnListener&) = delete;
  OwnListener& operator=(const OwnListener&) = delete;
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

}  // namespace zorvane::testing
