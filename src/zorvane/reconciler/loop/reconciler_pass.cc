// The reconciliation pass: discovery, every manifest service's step with
// bounded parallelism and a deadline each, then the orphans' stops.
#include <algorithm>
#include <numeric>

#include "zorvane/reconciler/loop/reconciler_internal.h"
#include "zorvane/runtime/errors.h"
#include "zorvane/runtime/for_each_bounded.h"
#include "zorvane/runtime/task_handle.h"
#include "zorvane/runtime/with_timeout.h"

namespace zorvane::reconciler {

using manifest::Manifest;
using manifest::Service;

namespace {

// The runtime hash this run made of `name`'s definition; none when unknown.
const std::string* own_hash(const std::map<std::string, std::string, std::less<>>* hashes, const std::string& name) {
  if (hashes == nullptr) return nullptr;
  const auto it = hashes->find(name);
  return it == hashes->end() ? nullptr : &it->second;
}

}  // namespace

asio::awaitable<Result<std::vector<ReconcileResult>>> Reconciler::reconcile() {
  // A pass whose discovery will find what the one before found tells of
  // itself at DEBUG: an idle agent writes nothing.
  const bool settled = instances_->settled();
  const log::Level routine = settled ? log::Level::Debug : log::Level::Info;
  log::emit(routine, kReconcilerTarget, "Manual reconciliation triggered");
  // What the pass begins it waits for until then, and reports under way
  // after: half an interval, far from the loop's limit of two.
  const std::chrono::steady_clock::time_point until =
      std::chrono::steady_clock::now() +
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::min(interval_ / 2, limits_.service_deadline));
  const Timestamp started = now();
  {
    std::lock_guard lock(state_mu_);
    last_reconcile_started_at_ = started;
  }
  // Nothing changed since a pass at rest and nothing is due: its results,
  // without a look at any service (and with no system call).
  if (settled) {
    if (std::optional<std::vector<ReconcileResult>> rested = results_at_rest()) {
      if (log::enabled(log::Level::Debug)) {
        log::debug(kReconcilerTarget, fmt::format("Nothing changed and nothing is due: {} services at rest", rested->size()));
      }
      co_return std::move(*rested);
    }
  }
  ZORVANE_CO_TRY_ASSIGN(DiscoveredInstances found, co_await instances_->discover());
  if (log::enabled(routine)) log::emit(routine, kReconcilerTarget, fmt::format("Discovered {} running instances", found.live.size()));

  // Held to the end: the manifest never changes under a pass.
  ZORVANE_CO_TRY_ASSIGN(runtime::AsyncRwLock::ReadGuard manifest_guard, co_await manifest_lock_.read());
  std::vector<ReconcileResult> results;
  if (!active_manifest_) {
    log::info(kReconcilerTarget, "No manifest set, skipping reconciliation");
    co_return results;
  }
  const Manifest& manifest = *active_manifest_;
  note_dead(manifest, found);
  // What a pass at rest is decided from, as it stands before the decisions.
  Rest rest;
  {
    std::lock_guard lock(state_mu_);
    rest.generation = state_generation_;
  }
  rest.listing = store_->listing_changes();
  rest.exits = controller_->exits()->changes();
  const bool nothing_died = found.dead.empty();
  bool at_rest = nothing_died;
  Timestamp calm_until = kLatestStorableTimestamp;

  runtime::AsyncSemaphore permits(config_.max_parallel_downloads);
  runtime::AsyncSemaphore* shared_permits = &permits;
  std::shared_ptr<Reconciler> self = shared_from_this();

  // A service that runs and needs nothing is settled here, from memory; the
  // others are the work list, each step under its permit and deadline.
  MarkerListing markers = store_->fresh_listing();
  std::shared_ptr<const std::map<std::string, std::string, std::less<>>> hashes;
  {
    std::lock_guard lock(state_mu_);
    hashes = runtime_hashes_;
  }
  std::vector<WorkItem> work;
  for (const auto& [key, service] : manifest.services) {
    auto it = found.live.find(key);
    std::optional<Decision> decided;
    if (it != found.live.end() && markers) {
      const std::string* own = own_hash(hashes.get(), key);
      // Only the due times of a service left at rest count: the others are
      // decided again after their steps.
      Timestamp calm = kLatestStorableTimestamp;
      if (std::optional<ReconcileResult> done = step_at_rest(key, service, it->second, *markers, own, decided, calm)) {
        calm_until = std::min(calm_until, calm);
        results.push_back(std::move(*done));
        continue;
      }
    }
    at_rest = false;
    // Moved out: what the orphans are looked for in below is every other name.
    work.push_back(WorkItem{key, &service,
                            it == found.live.end() ? std::nullopt
                                                   : std::optional<ServiceInstance>(std::move(it->second)),
                            decided, std::nullopt});
  }
  // Let go before the steps: a check's record kept in the store would
  // otherwise copy every marker of a listing still shared.
  markers.reset();
  // The pass's one reading of the listeners, taken at its first TCP check.
  auto listeners = std::make_shared<ListenerReading>();
  std::vector<std::size_t> order(work.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::vector<WorkItem>* items = &work;  // outlives the steps, which all end before for_each_bounded
  auto run = [self, shared_permits, started, until, listeners, items](std::size_t i) {
    return self->run_item((*items)[i], *shared_permits, started, until, listeners);
  };
  std::vector<ReconcileResult> stepped = co_await runtime::for_each_bounded(std::move(order), limits_.tasks_in_flight, run);
  std::optional<std::vector<ReconcileResult>> rest_results;
  if (!at_rest && nothing_died) rest_results = rest_after_checks(manifest, results, work, hashes.get(), rest, calm_until);
  if (rest_results) at_rest = true;
  results.insert(results.end(), std::make_move_iterator(stepped.begin()), std::make_move_iterator(stepped.end()));

  // Every manifest service has its result by now; what else runs is an orphan.
  std::vector<Orphan> orphans;
  for (const auto& [name, instance] : found.live) {
    if (!manifest.services.contains(name)) orphans.push_back(Orphan{name, instance});
  }
  if (at_rest && orphans.empty()) {
    // Read after the decisions: a due time counted from a later now is sooner.
    // A day at most, which no arithmetic of the clocks overflows.
    const Timestamp t = now();
    const Timestamp calm = std::min(calm_until, t + std::chrono::hours(24));
    rest.until = steady_clock_() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                       calm > t ? calm - t : std::chrono::nanoseconds{0});
    rest.results = rest_results ? std::move(*rest_results) : results;
    std::lock_guard lock(state_mu_);
    rest_ = std::move(rest);
  } else {
    std::lock_guard lock(state_mu_);
    rest_.reset();
  }
  if (!orphans.empty()) {
    const std::chrono::nanoseconds cap = shutdown_cap();
    auto stop = [self, cap, until](Orphan orphan) { return self->stop_orphan(std::move(orphan), cap, until); };
    std::vector<ReconcileResult> stops =
        co_await runtime::for_each_bounded(std::move(orphans), limits_.tasks_in_flight, stop);
    results.insert(results.end(), std::make_move_iterator(stops.begin()), std::make_move_iterator(stops.end()));
  }
  co_return results;
}

std::optional<std::vector<ReconcileResult>> Reconciler::rest_after_checks(
    const Manifest& manifest, const std::vector<ReconcileResult>& at_rest, std::vector<WorkItem>& work,
    const std::map<std::string, std::string, std::less<>>* hashes, Rest& rest, Timestamp& calm_until) {
  if (work.empty()) return std::nullopt;
  Timestamp calm = calm_until;
  for (WorkItem& item : work) {
    if (!item.rested || !item.instance) return std::nullopt;
    // Decided again with the fresh record, as the next pass would decide it.
    item.instance->status.health = *item.rested;
    const Decision again = decision_of(*item.service, item.instance, false, item.instance->marker_runtime_hash,
                                       own_hash(hashes, item.name), &calm);
    if (again.action != ReconcileAction::Nothing) return std::nullopt;
  }
  // Each kept record moved the store's listing once; any other move is
  // someone else's change, which the next pass must look at.
  if (store_->listing_changes() != rest.listing + work.size()) return std::nullopt;
  rest.listing += work.size();
  calm_until = calm;
  // In the manifest's order, as a pass at rest reports them.
  std::vector<ReconcileResult> results;
  results.reserve(at_rest.size() + work.size());
  auto next_rest = at_rest.begin();
  auto next_step = work.begin();
  for (const auto& entry : manifest.services) {
    if (next_step != work.end() && next_step->name == entry.first) {
      const ServiceState state = next_step->instance->status.state;
      results.push_back(ReconcileResult{entry.first, ReconcileAction::Nothing, true, std::nullopt, state, state});
      ++next_step;
    } else if (next_rest != at_rest.end()) {
      results.push_back(*next_rest++);
    }
  }
  return results;
}

asio::awaitable<ReconcileResult> Reconciler::run_item(WorkItem& item, runtime::AsyncSemaphore& permits,
                                                      Timestamp began, std::chrono::steady_clock::time_point until,
                                                      std::shared_ptr<ListenerReading> listeners) {
  const ServiceState previous = item.instance ? item.instance->status.state : ServiceState::Stopped;
  const long long limit = whole_seconds(limits_.service_deadline);
  ReconcileResult timed_out{item.name, ReconcileAction::Nothing, false,
                            fmt::format("Reconciliation timed out after {}s", limit), previous, previous};
  Result<runtime::AsyncSemaphore::Permit> permit = co_await permits.acquire();
  if (!permit) co_return timed_out;  // only when the pass itself is abandoned
  // Held for the step's own work; a start or restart it begins gives it back.
  std::optional<runtime::AsyncSemaphore::Permit> held(std::move(permit).value());
  std::optional<StartTask> begun;
  std::optional<HealthInfo> kept;
  const PassStep step{&held, &begun, listeners.get(), &kept, began, interval_ / 10};
  // The deadline counts from the permit, and is for the step's own work.
  auto work = reconcile_step(item.name, *item.service, item.instance, &step, item.decided);
  std::optional<ReconcileResult> result = co_await runtime::with_timeout(limits_.service_deadline, std::move(work));
  if (!result) {
    log::error(kReconcilerTarget, fmt::format("Service '{}' reconciliation TIMED OUT after {}s", item.name, limit));
    if (begun) (void)start_outcome({}, std::move(*begun), item.name, ReconcileAction::Start);
    co_return timed_out;
  }
  if (!begun) {
    if (kept && result->action == ReconcileAction::HealthCheck && result->success &&
        result->new_state == result->previous_state) {
      item.rested = std::move(kept);
    }
    co_return std::move(*result);
  }
  // What the step began: waited for until the pass's wait ends, and else
  // reported under way (as the result says already).
  runtime::JoinResult<Result<ServiceInstance>> joined = co_await begun->join(left_until(until));
  std::optional<Result<ServiceInstance>> outcome =
      start_outcome(std::move(joined), std::move(*begun), item.name, result->action);
  if (outcome) apply_start_outcome(*result, *outcome);
  co_return std::move(*result);
}

std::optional<ReconcileResult> Reconciler::step_at_rest(const std::string& name, const Service& service,
                                                        const ServiceInstance& instance, const MarkerMap& markers,
                                                        const std::string* hash, std::optional<Decision>& decided,
                                                        Timestamp& changes_at) {
  const auto marker = markers.find(name);
  if (marker == markers.end() || start_in_flight(name)) return std::nullopt;
  if (log::enabled(log::Level::Debug)) log::debug(kReconcilerTarget, fmt::format("Reconciling service: {}", name));
  decided = decision_of(service, instance, false, marker->second.service_runtime_hash, hash, &changes_at);
  if (decided->action != ReconcileAction::Nothing) return std::nullopt;
  if (log::enabled(log::Level::Debug)) log::debug(kReconcilerTarget, fmt::format("No action needed for service: {}", name));
  const ServiceState state = instance.status.state;
  return ReconcileResult{name, ReconcileAction::Nothing, true, std::nullopt, state, state};
}

asio::awaitable<ReconcileResult> Reconciler::stop_orphan(Orphan orphan, std::chrono::nanoseconds cap,
                                                         std::chrono::steady_clock::time_point until) {
  const ServiceState previous = orphan.instance.status.state;
  ReconcileResult result{orphan.name, ReconcileAction::Stop, true, std::nullopt, previous, ServiceState::Stopped};
  {
    std::lock_guard lock(state_mu_);
    if (!stops_in_flight_.insert(orphan.name).second) {
      log::debug(kReconcilerTarget, fmt::format("Service '{}' stop still in progress, not acting again", orphan.name));
      result.new_state = ServiceState::Stopping;
      co_return result;
    }
  }
  log::info(kReconcilerTarget, fmt::format("Stopping orphaned service: {}", orphan.name));
  runtime::TaskHandle<Result<void>> task =
      runtime::spawn(executor_, orphan_stop_task(shared_from_this(), orphan.name, stop_definition(orphan.instance), cap));
  runtime::JoinResult<Result<void>> joined = co_await task.join(left_until(until));
  Result<void> stopped = ok();
  switch (joined.status) {
    case runtime::JoinStatus::Completed:
      if (joined.value) stopped = std::move(*joined.value);
      break;
    case runtime::JoinStatus::Panicked:
      stopped = ZorvaneError::state("Stop task failed: " + joined.panic);
      break;
    case runtime::JoinStatus::Aborted:
      stopped = runtime::cancelled_error();
      break;
    case runtime::JoinStatus::NotFinished:
      // Under way: it runs to its end, and tells of its failure itself.
      (void)runtime::spawn(executor_, report_when_done(std::move(task), orphan.name, ReconcileAction::Stop));
      result.new_state = ServiceState::Stopping;
      co_return result;
  }
  if (!stopped) {
    result.success = false;
    result.error = stopped.error().to_string();
    result.new_state = previous;
  }
  co_return result;
}

asio::awaitable<Result<void>> Reconciler::orphan_stop_task(std::shared_ptr<Reconciler> self, std::string name,
                                                           Service definition, std::chrono::nanoseconds cap) {
  Result<runtime::AsyncSemaphore::Permit> permit = co_await self->task_permits_.acquire();
  Result<void> stopped = ok();
  if (permit) {
    stopped = co_await self->actions_->stop(std::move(definition), cap);
  } else {
    stopped = permit.error();
  }
  std::lock_guard lock(self->state_mu_);
  self->stops_in_flight_.erase(name);
  co_return stopped;
}

std::optional<std::vector<ReconcileResult>> Reconciler::results_at_rest() const {
  const std::uint64_t listing = store_->listing_changes();
  const std::uint64_t exits = controller_->exits()->changes();
  const auto steady_now = steady_clock_();
  std::lock_guard lock(state_mu_);
  if (!rest_ || rest_->generation != state_generation_ || rest_->listing != listing || rest_->exits != exits ||
      steady_now >= rest_->until) {
    return std::nullopt;
  }
  return rest_->results;
}

void Reconciler::note_dead(const Manifest& manifest, const DiscoveredInstances& found) {
  std::vector<std::string> unseen;  // WARN lines, logged after the lock
  {
    std::lock_guard lock(state_mu_);
    for (const auto& [name, marker] : found.dead) {
      if (!manifest.services.contains(name) || stopped_.contains(name)) continue;
      ++state_generation_;
      Memory& memory = memory_[name];
      if (memory.in_flight) continue;  // its own start or restart replaced the marker
      memory.died = marker.restart;
      memory.died_hash = marker.service_runtime_hash;
      memory.died_at.reset();
      if (!marker.process) {
        memory.died_reason = "static server is no longer running";
        continue;
      }
      const std::uint32_t pid = marker.process->pid;
      if (const std::optional<ProcessExit> exit = controller_->exits()->take(name, pid)) {
        memory.died_reason = describe_exit(*exit);
        memory.died_at = exit->at;
      } else {
        // Not started by this run of the agent (adopted), so no reaper here.
        memory.died_reason = fmt::format("process {} is no longer running", pid);
        // Discovery's clean-up may have ended it (its port held by another):
        // an end the agent caused is not reported as a surprise.
        if (!controller_->exits()->expected(name, pid)) {
          unseen.push_back(fmt::format("Service '{}' process {} ended unexpectedly: exit status unknown", name, pid));
        }
      }
    }
    // A service that left the manifest starts afresh if it comes back.
    if (std::erase_if(memory_, [&manifest](const auto& entry) {
          return !entry.second.in_flight && !manifest.services.contains(entry.first);
        }) > 0) {
      ++state_generation_;
    }
  }
  // The book keeps one entry per manifest service (and what it still watches).
  controller_->exits()->prune([&manifest](std::string_view name) { return manifest.services.contains(name); });
  for (const std::string& line : unseen) log::warn(kReconcilerTarget, line);
}

}  // namespace zorvane::reconciler
