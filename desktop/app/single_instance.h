// One running application per user: the first launch listens on an abstract
// Unix socket named after the user ("zorvane-desktop-<uid>"; abstract names
// vanish with their process, so none is ever left stale); a later launch
// finds the name taken, connects to say "show yourself", and exits.
//
// Every descriptor is close-on-exec, so a restart by re-executing the
// application frees the name for the new image.
#pragma once

#include <optional>
#include <string>

#include "zorvane/result.h"

namespace zorvane::desktop::app {

// The listening end held by the first launch. Not copyable.
class InstanceListener {
 public:
  explicit InstanceListener(int fd) : fd_(fd) {}
  ~InstanceListener();
  InstanceListener(InstanceListener&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  InstanceListener& operator=(InstanceListener&&) = delete;
  InstanceListener(const InstanceListener&) = delete;
  InstanceListener& operator=(const InstanceListener&) = delete;

  // The non-blocking listening socket, for the main loop to watch.
  int fd() const { return fd_; }
  // Accepts and closes every pending connection; how many there were (each
  // is one later launch).
  int accept_pending();

 private:
  int fd_ = -1;
};

std::string default_instance_name();

// The listener when this is the first launch; none when another process
// holds `name` (it has been told to show itself). Fails when the socket
// cannot be made at all.
Result<std::optional<InstanceListener>> claim_single_instance(const std::string& name);

}  // namespace zorvane::desktop::app
