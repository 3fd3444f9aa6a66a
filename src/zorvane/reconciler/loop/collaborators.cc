/*
 * Connects the reconciler's interfaces to the controller, the checker and discovery. The action
 * and probe classes add no rule of their own: each awaits the matching call and hands its result
 * back as it came. Only discovery does more, comparing the markers listed before a pass with the
 * instances that pass returned.
 */
#include "zorvane/reconciler/loop/collaborators.h"

namespace zorvane::reconciler {

using manifest::HealthCheckConfig;
using manifest::Service;

namespace asio = boost::asio;

asio::awaitable<Result<ServiceInstance>> ControllerActions::start(Service service, StartOptions options) {
  co_return co_await controller_->start(std::move(service), std::move(options));
}

asio::awaitable<Result<void>> ControllerActions::stop(Service service, std::chrono::nanoseconds cap) {
  co_return co_await controller_->stop(std::move(service), cap);
}

asio::awaitable<Result<ServiceInstance>> ControllerActions::restart(Service service, std::chrono::nanoseconds cap,
                                                                    StartOptions options) {
  co_return co_await controller_->restart(std::move(service), cap, std::move(options));
}

asio::awaitable<Result<HealthInfo>> CheckerProbe::check(const ServiceInstance& instance,
                                                        const HealthCheckConfig& config) {
  co_return co_await checker_.check(instance, config);
}

// The reading is left unused, so an implementation that overrides only check() answers alike
// inside and outside a pass.
asio::awaitable<Result<HealthInfo>> HealthProbe::check_in_pass(const ServiceInstance& instance,
                                                               const HealthCheckConfig& config, ListenerReading&) {
  co_return co_await check(instance, config);
}

// The reading goes on by address, so it must outlive the awaited check, as must the instance and
// config taken by reference.
asio::awaitable<Result<HealthInfo>> CheckerProbe::check_in_pass(const ServiceInstance& instance,
                                                                const HealthCheckConfig& config,
                                                                ListenerReading& listeners) {
  co_return co_await checker_.check(instance, config, &listeners);
}

bool CheckerProbe::should_check(const HealthInfo& health, const HealthCheckConfig& config, Timestamp now) {
  return checker_.should_check(health, config, now);
}

asio::awaitable<Result<DiscoveredInstances>> DiscoverySource::discover() {
  // A listing that fails here fails the pass below as well; without it no
  // marker counts as dead.
  Result<MarkerListing> before = co_await store_->list_markers(true);
  // Runs after the listing because the pass cleans up dead markers, which a later listing would
  // miss. With markers a and b listed and only a live, b is reported dead.
  ZORVANE_CO_TRY_ASSIGN(InstanceMap live, co_await discovery_->discover_all(InstanceDiscovery::Scope::Changes));
  DiscoveredInstances found;
  if (before && before.value()) {
    for (const auto& [name, marker] : *before.value()) {
      if (!live.contains(name)) found.dead.emplace(name, marker);
    }
  }
  // Moved only now, since the loop above still looks names up in it.
  found.live = std::move(live);
  co_return found;
}

}  // namespace zorvane::reconciler
