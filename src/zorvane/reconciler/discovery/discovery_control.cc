/*
 * Adapts the service controller to the interface through which discovery locks, stops and adopts
 * services. Each call is forwarded to the one shared controller, so clean-up and controller use
 * the same locks, exit book and pacer. A clean-up first obtains the lock as an owned handle, keeps
 * it while it stops a process group, and releases it by destroying the handle. The factory at the
 * end builds a discovery on the controller's own store, cache directory and system.
 */
#include "zorvane/reconciler/discovery/discovery_control.h"

#include <utility>

#include "zorvane/reconciler/controller/process_termination.h"

namespace zorvane::reconciler {
namespace asio = boost::asio;

namespace {

// The controller's lock of one name, held while this lives.
class HeldServiceLock final : public CleanupControl::Lock {
 public:
  explicit HeldServiceLock(ServiceLock lock) : lock_(std::move(lock)) {}

 private:
  ServiceLock lock_;
};

}  // namespace

ControllerCleanupControl::ControllerCleanupControl(std::shared_ptr<ServiceController> controller)
    : controller_(std::move(controller)) {}

asio::awaitable<Result<std::unique_ptr<CleanupControl::Lock>>> ControllerCleanupControl::lock_service(
    std::string name) {
  ZORVANE_CO_TRY_ASSIGN(ServiceLock lock, co_await controller_->lock_service(std::move(name)));
  // Declared as a pointer to the base, the type the Result carries, so that returning it takes a
  // single conversion.
  std::unique_ptr<Lock> held = std::make_unique<HeldServiceLock>(std::move(lock));
  co_return held;
}

asio::awaitable<Result<void>> ControllerCleanupControl::stop_process_group(std::string name, uint32_t pid,
                                                                           std::chrono::nanoseconds grace) {
  // An end the agent causes is no surprise to the exit book: its reaper
  // (when this process has one) logs nothing.
  controller_->exits()->expect(name, pid);
  // Runs after the end has been announced, since the process may be reaped while this is still
  // waiting.
  co_return co_await stop_process(controller_->system(), name, pid, grace, controller_->pacer());
}

void ControllerCleanupControl::adopted(const InstanceMarker& marker) { controller_->resume_output(marker); }

bool ControllerCleanupControl::reaped_here(std::string_view name, uint32_t pid) const {
  return controller_->exits()->watching(name, pid);
}

std::uint64_t ControllerCleanupControl::reaped_ends() const { return controller_->exits()->changes(); }

std::shared_ptr<InstanceDiscovery> make_instance_discovery(std::shared_ptr<ServiceController> controller,
                                                           std::function<Timestamp()> clock) {
  // Everything needed from the controller is read before the pointer is moved into the control
  // below; afterwards `controller` is null.
  std::shared_ptr<InstanceStore> store = controller->instance_store();
  std::filesystem::path cache_dir = controller->cache_dir();
  platform::System& system = controller->system();
  auto control = std::make_shared<ControllerCleanupControl>(std::move(controller));
  return std::make_shared<InstanceDiscovery>(std::move(store), std::move(control), std::move(cache_dir), system,
                                             std::move(clock));
}

}  // namespace zorvane::reconciler
