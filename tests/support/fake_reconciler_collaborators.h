// Fakes of what the reconciler asks of the controller, the health checker and
// discovery, so that passes and decisions run without processes. They record
// what was asked and how many actions ran at once.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "zorvane/reconciler/loop/collaborators.h"
#include "zorvane/reconciler/state/instance_store.h"
#include "zorvane/runtime/cancel_token.h"

namespace zorvane::testing {

using manifest::HealthCheckConfig;
using manifest::Service;

// Starts, stops and restarts that only record themselves. A start asks the
// options' still_wanted (refusing as the controller does) and saves a marker
// for the service in `store` (when given) as the controller would: runtime
// hash of the service, the options' restart record, health next check far
// ahead; a stop deletes it.
class FakeServiceActions final : public reconciler::ServiceActions {
 public:
  struct Call {
    std::string op;  // "start", "stop", "restart"
    std::string name;
    std::chrono::nanoseconds cap{0};
    // The grace time the controller would give the stop: the smaller of the
    // definition's shutdown_timeout and the cap (0 for a start).
    std::chrono::nanoseconds grace{0};
  };

  explicit FakeServiceActions(std::shared_ptr<reconciler::InstanceStore> store = nullptr)
      : store_(std::move(store)) {}
  // Before the first action.
  void set_store(std::shared_ptr<reconciler::InstanceStore> store) { store_ = std::move(store); }

  // A start (or a restart's start) of `name` fails with `error`.
  void fail_start(const std::string& name, ZorvaneError error);
  void succeed_start(const std::string& name);
  // A stop of `name` fails with `error`.
  void fail_stop(const std::string& name, ZorvaneError error);
  // Every action takes this long once begun.
  void set_action_time(std::chrono::nanoseconds d) { action_time_ = d; }
  // An action on `name` waits until `gate` is cancelled.
  void hold(const std::string& name, runtime::CancelToken gate);
  // Every action, once begun, waits until `n` actions have run at the same
  // time (at most `guard`): how far actions run side by side is then shown
  // by peak() however slowly the machine begins them.
  void gather(int n, std::chrono::nanoseconds guard);

  std::vector<Call> calls() const;
  std::size_t count(const std::string& op, const std::string& name) const;
  // The most actions that ran at the same time.
  int peak() const { return peak_.load(); }

  boost::asio::awaitable<Result<reconciler::ServiceInstance>> start(Service service,
                                                                    reconciler::StartOptions options) override;
  boost::asio::awaitable<Result<void>> stop(Service service, std::chrono::nanoseconds cap) override;
  boost::asio::awaitable<Result<reconciler::ServiceInstance>> restart(Service service, std::chrono::nanoseconds cap,
                                                                      reconciler::StartOptions options) override;

 private:
  boost::asio::awaitable<void> act(const std::string& op, const std::string& name, std::chrono::nanoseconds cap,
                                   std::chrono::nanoseconds grace = std::chrono::nanoseconds{0});
  boost::asio::awaitable<Result<reconciler::ServiceInstance>> do_start(const Service& service,
                                                                       const reconciler::StartOptions& options);

  std::shared_ptr<reconciler::InstanceStore> store_;
  std::chrono::nanoseconds action_time_{0};
  mutable std::mutex mu_;
  std::vector<Call> calls_;
  std::map<std::string, ZorvaneError> start_errors_;
  std::map<std::string, ZorvaneError> stop_errors_;
  std::map<std::string, runtime::CancelToken> holds_;
  int gather_ = 0;
  std::chrono::nanoseconds gather_guard_{0};
  runtime::CancelToken gathered_;
  std::atomic<int> active_{0};
  std::atomic<int> peak_{0};
  std::atomic<std::uint32_t> next_pid_{4000};
};

// A probe that answers with a set record and counts its checks; whether a
// check is due follows the real rule (next_check absent or not in the future).
class FakeHealthProbe final : public reconciler::HealthProbe {
 public:
  void answer(Result<reconciler::HealthInfo> outcome);
  // Each check waits until `gate` is cancelled (a probe that hangs).
  void hold(runtime::CancelToken gate);
  // Each check runs `meanwhile` before it answers (a probe that takes time).
  void during_check(std::function<void()> meanwhile);
  int checks() const { return checks_.load(); }

  // The reading of the listeners each check made in a pass was given, in
  // order (checks outside a pass are counted by checks() alone).
  std::vector<const reconciler::ListenerReading*> pass_readings() const;

  boost::asio::awaitable<Result<reconciler::HealthInfo>> check(const reconciler::ServiceInstance& instance,
                                                               const HealthCheckConfig& config) override;
  boost::asio::awaitable<Result<reconciler::HealthInfo>> check_in_pass(const reconciler::ServiceInstance& instance,
                                                                       const HealthCheckConfig& config,
                                                                       reconciler::ListenerReading& listeners) override;
  bool should_check(const reconciler::HealthInfo& health, const HealthCheckConfig& config, Timestamp now) override;

 private:
  mutable std::mutex mu_;
  std::vector<const reconciler::ListenerReading*> pass_readings_;
  Result<reconciler::HealthInfo> outcome_ = reconciler::HealthInfo{};
  std::optional<runtime::CancelToken> gate_;
  std::function<void()> meanwhile_;
  std::atomic<int> checks_{0};
};

// A discovery that answers what its function returns.
class FakeInstanceSource final : public reconciler::InstanceSource {
 public:
  using Answer = std::function<Result<reconciler::DiscoveredInstances>()>;
  explicit FakeInstanceSource(Answer answer = {}) : answer_(std::move(answer)) {}
  void set(Answer answer);
  int passes() const { return passes_.load(); }
  // Each discovery blocks its thread until `gate` is cancelled, like a call
  // that is stuck: it does not give up when its caller does.
  void block(runtime::CancelToken gate);

  boost::asio::awaitable<Result<reconciler::DiscoveredInstances>> discover() override;

 private:
  mutable std::mutex mu_;
  Answer answer_;
  std::optional<runtime::CancelToken> gate_;
  std::atomic<int> passes_{0};
};

// A live instance of `service` as discovery adopts one: Running, health next
// check far ahead.
reconciler::ServiceInstance running_instance(const Service& service);

}  // namespace zorvane::testing
