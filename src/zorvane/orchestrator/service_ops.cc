// The per-service operations: the reconciler's, with start and stop
// failures wrapped once more with the service name, and the restart made of
// a stop, a pause and a start; and the time the stops may take.
#include <fmt/format.h>

#include "zorvane/orchestrator/orchestrator.h"
#include "zorvane/orchestrator/orchestrator_shared.h"
#include "zorvane/reconciler/controller/controller.h"
#include "zorvane/runtime/saturating_time.h"
#include "zorvane/runtime/sleep.h"
#include "zorvane/utils/duration.h"

namespace zorvane::orchestrator {
namespace {

// Success passes through. A failure's whole text becomes the tail of the new one: "Service 'ghost'
// not found" turns into "Service 'ghost' error: Failed to start: Service 'ghost' not found".
Result<void> wrapped(Result<void> r, const std::string& name, const char* what) {
  if (r) return r;
  return ZorvaneError::service(name, fmt::format("{}{}", what, r.error().to_string()));
}

}  // namespace

boost::asio::awaitable<std::vector<reconciler::ServiceInstance>> Orchestrator::list_services() {
  std::vector<reconciler::ServiceInstance> all = co_await shared_->reconciler->list_services();
  co_return all;
}

boost::asio::awaitable<Result<std::optional<reconciler::ServiceInstance>>> Orchestrator::get_service(
    std::string name) {
  // The reconciler answers with a plain optional, which becomes an ok result, so an unknown name
  // gives an empty optional and not an error.
  std::optional<reconciler::ServiceInstance> found = co_await shared_->reconciler->get_service(name);
  co_return found;
}

boost::asio::awaitable<Result<std::shared_ptr<const reconciler::ServiceListJson>>>
Orchestrator::list_services_json() {
  Result<std::shared_ptr<const reconciler::ServiceListJson>> all = co_await shared_->reconciler->list_services_json();
  co_return all;
}

boost::asio::awaitable<Result<std::shared_ptr<const std::string>>> Orchestrator::get_service_json(std::string name) {
  Result<std::shared_ptr<const std::string>> found = co_await shared_->reconciler->get_service_json(name);
  co_return found;
}

boost::asio::awaitable<Result<void>> Orchestrator::start_service(std::string name) {
  // The name is not moved into the call, as the wrapping below still needs it.
  Result<void> r = co_await shared_->reconciler->start_service(name);
  co_return wrapped(std::move(r), name, "Failed to start: ");
}

boost::asio::awaitable<Result<void>> Orchestrator::stop_service(std::string name) {
  Result<void> r = co_await shared_->reconciler->stop_service(name);
  co_return wrapped(std::move(r), name, "Failed to stop: ");
}

// Built on the member functions above, whose errors already carry the service name, so nothing is
// wrapped again here. A failed stop ends the restart before the pause.
boost::asio::awaitable<Result<void>> Orchestrator::restart_service(std::string name) {
  Result<void> stopped = co_await stop_service(name);
  if (!stopped) co_return stopped;
  Result<void> paused = co_await runtime::sleep_for(kRestartPause);
  // When the pause fails, the start is not tried and the service stays stopped.
  if (!paused) co_return paused;
  Result<void> started = co_await start_service(std::move(name));
  co_return started;
}

boost::asio::awaitable<Result<std::vector<reconciler::LogEntry>>> Orchestrator::list_service_logs(
    std::string name, std::optional<std::size_t> lines) {
  Result<std::vector<reconciler::LogEntry>> r = co_await shared_->reconciler->list_service_logs(name, lines);
  co_return r;
}

boost::asio::awaitable<Result<reconciler::HealthInfo>> Orchestrator::check_health_service(std::string name) {
  Result<reconciler::HealthInfo> r = co_await shared_->reconciler->check_health_service(name);
  co_return r;
}

StopAllowance Orchestrator::stop_allowance(const OrchestratorConfig* config) {
  std::chrono::nanoseconds cap = reconciler::Reconciler::kFallbackShutdownCap;
  // A time-out that cannot be parsed gives the same fallback cap as a null config.
  if (config) cap = parse_duration(config->forced_shutdown_timeout).value_or(cap);
  const std::chrono::nanoseconds one = reconciler::longest_stop(cap);
  const std::chrono::nanoseconds loop_wait = reconciler::ReconcilerLimits{}.loop_stop_wait;
  // Tested by subtraction, because the sum itself could overflow. If it would, the loop's wait is
  // left out and both allowances are equal.
  const std::chrono::nanoseconds all = one > std::chrono::nanoseconds::max() - loop_wait ? one : one + loop_wait;
  // Rounded up to whole milliseconds, saturating.
  auto ms = [](std::chrono::nanoseconds d) {
    // One millisecond is added in every case: 1.5 ms is cut to 1 and gives 2, and an exact 2 ms
    // gives 3. The addition cannot overflow, since the largest nanosecond count is far smaller
    // once expressed in milliseconds.
    return runtime::saturating_cast<std::chrono::milliseconds>(d) + std::chrono::milliseconds{1};
  };
  return {ms(one), ms(all)};
}

}  // namespace zorvane::orchestrator
