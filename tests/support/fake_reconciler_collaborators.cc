/*
 * Stands in for the service actions, the health probe and the source of discovered instances, so
 * that reconciler code can be driven without real processes. Start, stop and restart first pass
 * through act(), which records the call, counts how many overlap and applies the gather, delay and
 * hold settings. Scripted errors are looked up after that, and markers are then saved or removed
 * if a store is set. Each mutex is released before a coroutine suspends.
 */
#include "support/fake_reconciler_collaborators.h"

#include <algorithm>
#include <thread>

#include "zorvane/reconciler/controller/controller.h"
#include "zorvane/runtime/sleep.h"
#include "zorvane/runtime/with_timeout.h"

namespace zorvane::testing {

using manifest::HealthCheckConfig;
using manifest::Service;

namespace asio = boost::asio;
using reconciler::HealthInfo;
using reconciler::ListenerReading;
using reconciler::InstanceMarker;
using reconciler::ServiceInstance;
using reconciler::ServiceState;

void FakeServiceActions::fail_start(const std::string& name, ZorvaneError error) {
  std::lock_guard lock(mu_);
  start_errors_.insert_or_assign(name, std::move(error));
}

void FakeServiceActions::succeed_start(const std::string& name) {
  std::lock_guard lock(mu_);
  start_errors_.erase(name);
}

// The error makes restart() fail as well, before its start half runs.
void FakeServiceActions::fail_stop(const std::string& name, ZorvaneError error) {
  std::lock_guard lock(mu_);
  stop_errors_.insert_or_assign(name, std::move(error));
}

void FakeServiceActions::hold(const std::string& name, runtime::CancelToken gate) {
  std::lock_guard lock(mu_);
  holds_.insert_or_assign(name, std::move(gate));
}

// With n above 0, a call waits in act() until n are active together or the guard time runs out; 0
// turns this off.
void FakeServiceActions::gather(int n, std::chrono::nanoseconds guard) {
  std::lock_guard lock(mu_);
  gather_ = n;
  gather_guard_ = guard;
}

std::vector<FakeServiceActions::Call> FakeServiceActions::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

std::size_t FakeServiceActions::count(const std::string& op, const std::string& name) const {
  std::lock_guard lock(mu_);
  return static_cast<std::size_t>(std::count_if(calls_.begin(), calls_.end(), [&](const Call& c) {
    return c.op == op && c.name == name;
  }));
}

asio::awaitable<void> FakeServiceActions::act(const std::string& op, const std::string& name,
                                              std::chrono::nanoseconds cap, std::chrono::nanoseconds grace) {
  std::optional<runtime::CancelToken> gate;
  int gather = 0;
  std::chrono::nanoseconds gather_guard{0};
  {
    // Copies the settings so that the waits below run without the lock. A hold or gather set after
    // this point does not affect this call.
    std::lock_guard lock(mu_);
    calls_.push_back(Call{op, name, cap, grace});
    if (auto it = holds_.find(name); it != holds_.end()) gate = it->second;
    gather = gather_;
    gather_guard = gather_guard_;
  }
  const int now_active = ++active_;
  int seen = peak_.load();
  // Raises the peak unless another call has stored a higher one. A failed exchange reloads seen:
  // with now_active 3 and a rival storing 4, the loop reads 4 and stops.
  while (now_active > seen && !peak_.compare_exchange_weak(seen, now_active)) {
  }
  if (gather > 0) {
    // With gather 3, two calls wait and the third releases them all. If fewer come, the guard ends
    // the wait and its result is dropped, so the test sees a low peak instead of hanging.
    if (now_active >= gather) gathered_.cancel();
    (void)co_await runtime::with_timeout(gather_guard, gathered_.async_wait());
  }
  if (action_time_.count() > 0) (void)co_await runtime::sleep_for(action_time_);
  if (gate) (void)co_await gate->async_wait();
  // Error lookup and store work come later, so the peak measures overlap inside act() only.
  --active_;
}

asio::awaitable<Result<ServiceInstance>> FakeServiceActions::do_start(const Service& service,
                                                                     const reconciler::StartOptions& options) {
  // Asked after act() has waited, so a start that became unwanted while held fails here, ahead of
  // any scripted error and before a pid is used up. An empty still_wanted counts as wanted.
  if (options.still_wanted && !options.still_wanted()) {
    co_return ZorvaneError::service(service.name, std::string(reconciler::kStartNotWanted));
  }
  {
    std::lock_guard lock(mu_);
    if (auto it = start_errors_.find(service.name); it != start_errors_.end()) co_return it->second;
  }
  ServiceInstance instance = running_instance(service);
  // Just the next number from a counter; no process stands behind it.
  instance.status.pid = next_pid_++;
  instance.status.restart = options.restart;
  // The marker repeats the pid, port, next check and restart value of the returned instance, so
  // the store and the caller agree.
  if (store_) {
    InstanceMarker marker;
    marker.service_name = service.name;
    marker.service_type = "binary";
    marker.service_runtime_hash = service.calculate_runtime_hash();
    reconciler::ProcessInfo process;
    process.pid = *instance.status.pid;
    process.port = reconciler::service_port(service);
    process.started_at = utc_now();
    marker.process = process;
    marker.health.next_check = instance.status.health.next_check;
    marker.restart = options.restart;
    marker.created_at = process.started_at;
    ZORVANE_CO_TRY(co_await store_->save(std::move(marker)));
  }
  co_return instance;
}

asio::awaitable<Result<ServiceInstance>> FakeServiceActions::start(Service service,
                                                                  reconciler::StartOptions options) {
  co_await act("start", service.name, std::chrono::nanoseconds{0});
  co_return co_await do_start(service, options);
}

asio::awaitable<Result<void>> FakeServiceActions::stop(Service service, std::chrono::nanoseconds cap) {
  co_await act("stop", service.name, cap, reconciler::grace_time(service, cap));
  {
    std::lock_guard lock(mu_);
    // A failed stop returns before the removal below, so the marker stays as it would for a
    // service still running.
    if (auto it = stop_errors_.find(service.name); it != stop_errors_.end()) co_return it->second;
  }
  if (store_) ZORVANE_CO_TRY(co_await store_->remove(service.name));
  co_return ok();
}

// Recorded as one "restart", with a single pass through act(), not as a stop and a start. The
// marker is removed before do_start(), so a restart whose start fails or is no longer wanted
// leaves none behind.
asio::awaitable<Result<ServiceInstance>> FakeServiceActions::restart(Service service, std::chrono::nanoseconds cap,
                                                                    reconciler::StartOptions options) {
  co_await act("restart", service.name, cap, reconciler::grace_time(service, cap));
  {
    std::lock_guard lock(mu_);
    if (auto it = stop_errors_.find(service.name); it != stop_errors_.end()) co_return it->second;
  }
  if (store_) ZORVANE_CO_TRY(co_await store_->remove(service.name));
  co_return co_await do_start(service, options);
}

void FakeHealthProbe::answer(Result<HealthInfo> outcome) {
  std::lock_guard lock(mu_);
  outcome_ = std::move(outcome);
}

void FakeHealthProbe::hold(runtime::CancelToken gate) {
  std::lock_guard lock(mu_);
  gate_ = std::move(gate);
}

asio::awaitable<Result<HealthInfo>> FakeHealthProbe::check(const ServiceInstance& /*instance*/,
                                                           const HealthCheckConfig& /*config*/) {
  // Counted before the gate, so a test can tell that a held check has begun.
  ++checks_;
  std::optional<runtime::CancelToken> gate;
  {
    std::lock_guard lock(mu_);
    gate = gate_;
  }
  if (gate) (void)co_await gate->async_wait();
  std::lock_guard lock(mu_);
  // Runs before the outcome is returned and with mu_ held, so the callback must not call methods
  // of this probe that take the lock.
  if (meanwhile_) meanwhile_();
  co_return outcome_;
}

void FakeHealthProbe::during_check(std::function<void()> meanwhile) {
  std::lock_guard lock(mu_);
  meanwhile_ = std::move(meanwhile);
}

std::vector<const ListenerReading*> FakeHealthProbe::pass_readings() const {
  std::lock_guard lock(mu_);
  return pass_readings_;
}

asio::awaitable<Result<HealthInfo>> FakeHealthProbe::check_in_pass(const ServiceInstance& instance,
                                                                   const HealthCheckConfig& config,
                                                                   ListenerReading& listeners) {
  {
    std::lock_guard lock(mu_);
    // Only the address is kept, to show whether checks shared one reading. It may dangle once the
    // pass is over, so compare it but do not follow it.
    pass_readings_.push_back(&listeners);
  }
  co_return co_await check(instance, config);
}

// A missing next_check is due at once, and so is one equal to now.
bool FakeHealthProbe::should_check(const HealthInfo& health, const HealthCheckConfig& /*config*/, Timestamp now) {
  return !health.next_check || *health.next_check <= now;
}

void FakeInstanceSource::set(Answer answer) {
  std::lock_guard lock(mu_);
  answer_ = std::move(answer);
}

void FakeInstanceSource::block(runtime::CancelToken gate) {
  std::lock_guard lock(mu_);
  gate_ = std::move(gate);
}

// A gate is polled with a blocking sleep and not awaited, so a held pass occupies its thread. The
// copied answer is called without the lock and may itself call set(); with no answer set, the pass
// finds nothing.
asio::awaitable<Result<reconciler::DiscoveredInstances>> FakeInstanceSource::discover() {
  ++passes_;
  Answer answer;
  std::optional<runtime::CancelToken> gate;
  {
    std::lock_guard lock(mu_);
    answer = answer_;
    gate = gate_;
  }
  while (gate && !gate->is_cancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (!answer) co_return reconciler::DiscoveredInstances{};
  co_return answer();
}

ServiceInstance running_instance(const Service& service) {
  ServiceInstance instance;
  instance.service = service;
  instance.status.state = ServiceState::Running;
  instance.status.port = reconciler::service_port(service);
  // Keeps should_check() false at any ordinary time; a test that wants a check due must set an
  // earlier one.
  instance.status.health.next_check = kLatestStorableTimestamp;
  return instance;
}

}  // namespace zorvane::testing
