// What the reconciler asks of the service controller, the health checker and
// instance discovery, each behind a small interface so that the decision and
// the pass can be driven by fakes; and the real ones, over the controller,
// the checker and the discovery the reconciler builds.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "zorvane/manifest/health_check.h"
#include "zorvane/manifest/service.h"
#include "zorvane/reconciler/controller/controller.h"
#include "zorvane/reconciler/discovery/discovery.h"
#include "zorvane/reconciler/health/health.h"
#include "zorvane/reconciler/state/instance_store.h"
#include "zorvane/reconciler/state/status.h"
#include "zorvane/reconciler/state/types.h"
#include "zorvane/result.h"
#include "zorvane/utils/timestamp.h"

namespace zorvane::reconciler {

using manifest::HealthCheckConfig;
using manifest::Service;

// Starting, stopping and restarting one service (ServiceController's
// contract: a start asks `options.still_wanted` under the service's lock,
// refuses a service that runs already, and saves a new marker with the
// options' restart record; a stop deletes the marker, or keeps it when the
// port stays held; a restart is a stop and, only when it succeeded, a start).
// Used concurrently.
class ServiceActions {
 public:
  virtual ~ServiceActions() = default;
  virtual boost::asio::awaitable<Result<ServiceInstance>> start(Service service, StartOptions options) = 0;
  virtual boost::asio::awaitable<Result<void>> stop(Service service, std::chrono::nanoseconds cap) = 0;
  virtual boost::asio::awaitable<Result<ServiceInstance>> restart(Service service, std::chrono::nanoseconds cap,
                                                                  StartOptions options) = 0;
};

// Probing one instance and whether a probe is due (HealthChecker's contract:
// a failed probe is an unhealthy record, an error means no probe could run).
class HealthProbe {
 public:
  virtual ~HealthProbe() = default;
  virtual boost::asio::awaitable<Result<HealthInfo>> check(const ServiceInstance& instance,
                                                           const HealthCheckConfig& config) = 0;
  // A check of a pass, which may answer from the pass's reading of the
  // listeners (listener_reading.h); by default a check as any other.
  virtual boost::asio::awaitable<Result<HealthInfo>> check_in_pass(const ServiceInstance& instance,
                                                                   const HealthCheckConfig& config,
                                                                   ListenerReading& listeners);
  virtual bool should_check(const HealthInfo& health, const HealthCheckConfig& config, Timestamp now) = 0;
};

// What one discovery pass found: the live instances, adopted, and the markers
// of the instances it judged dead and cleaned up (with the restart records
// they carried), both by service name.
struct DiscoveredInstances {
  InstanceMap live;
  std::map<std::string, InstanceMarker, std::less<>> dead;
};

class InstanceSource {
 public:
  virtual ~InstanceSource() = default;
  // One discovery pass. Fails only as discovery fails (the markers cannot be
  // listed).
  virtual boost::asio::awaitable<Result<DiscoveredInstances>> discover() = 0;
  // Whether a discovery now would find what the previous one found without
  // reading anything (InstanceDiscovery::settled). In memory only.
  virtual bool settled() { return false; }
};

// The controller as ServiceActions.
class ControllerActions final : public ServiceActions {
 public:
  explicit ControllerActions(std::shared_ptr<ServiceController> controller) : controller_(std::move(controller)) {}
  boost::asio::awaitable<Result<ServiceInstance>> start(Service service, StartOptions options) override;
  boost::asio::awaitable<Result<void>> stop(Service service, std::chrono::nanoseconds cap) override;
  boost::asio::awaitable<Result<ServiceInstance>> restart(Service service, std::chrono::nanoseconds cap,
                                                          StartOptions options) override;

 private:
  std::shared_ptr<ServiceController> controller_;
};

// The stateless checker as HealthProbe.
class CheckerProbe final : public HealthProbe {
 public:
  boost::asio::awaitable<Result<HealthInfo>> check(const ServiceInstance& instance,
                                                   const HealthCheckConfig& config) override;
  boost::asio::awaitable<Result<HealthInfo>> check_in_pass(const ServiceInstance& instance,
                                                           const HealthCheckConfig& config,
                                                           ListenerReading& listeners) override;
  bool should_check(const HealthInfo& health, const HealthCheckConfig& config, Timestamp now) override;

 private:
  HealthChecker checker_;
};

// Discovery as InstanceSource, a pass of Scope::Changes. The dead markers
// are those the store listed (its cached listing, which follows every write
// of the one store) just before the pass and that the pass did not adopt.
class DiscoverySource final : public InstanceSource {
 public:
  DiscoverySource(std::shared_ptr<InstanceStore> store, std::shared_ptr<InstanceDiscovery> discovery)
      : store_(std::move(store)), discovery_(std::move(discovery)) {}
  boost::asio::awaitable<Result<DiscoveredInstances>> discover() override;
  bool settled() override { return discovery_->settled(); }

 private:
  std::shared_ptr<InstanceStore> store_;
  std::shared_ptr<InstanceDiscovery> discovery_;
};

}  // namespace zorvane::reconciler
