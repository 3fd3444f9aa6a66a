// Discovery's clean-up wired to the service controller: the clean-up takes
// the same per-name lock as the controller's start, stop and restart, so it
// never deletes a marker that a concurrent start has just saved, and it ends
// a still running process group of ours through the controller's stop path
// (its system's guarded signals and its pacer).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "zorvane/reconciler/controller/controller.h"
#include "zorvane/reconciler/discovery/discovery.h"
#include "zorvane/utils/timestamp.h"

namespace zorvane::reconciler {

class ControllerCleanupControl final : public CleanupControl {
 public:
  explicit ControllerCleanupControl(std::shared_ptr<ServiceController> controller);

  // ServiceController::lock_service of the name.
  boost::asio::awaitable<Result<std::unique_ptr<Lock>>> lock_service(std::string name) override;
  // stop_process on the controller's system: SIGTERM to the group, SIGKILL
  // once it outlives `grace`. The port is not waited for: the clean-up stops
  // a process of ours whose port may be held by someone else.
  boost::asio::awaitable<Result<void>> stop_process_group(std::string name, uint32_t pid,
                                                          std::chrono::nanoseconds grace) override;
  // ServiceController::resume_output of the marker.
  void adopted(const InstanceMarker& marker) override;
  // Whether the controller's exit book watches the process (ExitBook::watching).
  bool reaped_here(std::string_view name, uint32_t pid) const override;
  // The exit book's changes(): it counts every recorded end.
  std::uint64_t reaped_ends() const override;

 private:
  std::shared_ptr<ServiceController> controller_;
};

// The discovery of `controller`'s instances: its store, its cache directory
// (below which static content may be removed), its system, and the clean-up
// control above.
std::shared_ptr<InstanceDiscovery> make_instance_discovery(std::shared_ptr<ServiceController> controller,
                                                           std::function<Timestamp()> clock = utc_now);

}  // namespace zorvane::reconciler
