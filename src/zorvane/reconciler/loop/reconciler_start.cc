// Starts and restarts on tasks of their own, and the bookkeeping of their
// outcomes: a begun start is never abandoned half-way, and what it leaves
// (a carried restart record, a back-off after a failure) is recorded even
// when the pass that asked for it has stopped waiting.
#include <algorithm>
#include <cstdint>

#include "zorvane/reconciler/loop/reconciler_internal.h"
#include "zorvane/reconciler/loop/restart_backoff.h"
#include "zorvane/runtime/errors.h"
#include "zorvane/runtime/saturating_time.h"
#include "zorvane/runtime/task_handle.h"

namespace zorvane::reconciler {

using manifest::Service;

Result<Reconciler::StartTask> Reconciler::begin_start(const Service& service, StartKind kind, RestartInfo carried,
                                                      bool for_pass) {
  {
    std::lock_guard lock(state_mu_);
    // A stop of everything is under way: nothing new may come up behind it.
    if (stopping_) return ZorvaneError::state("Reconciler is stopping");
    memory_[service.name].in_flight = true;
    ++state_generation_;
  }
  return runtime::spawn(executor_, start_task(shared_from_this(), service, kind, carried, for_pass));
}

asio::awaitable<Result<ServiceInstance>> Reconciler::run_start(const Service& service, StartKind kind,
                                                               RestartInfo carried) {
  ZORVANE_CO_TRY_ASSIGN(StartTask task, begin_start(service, kind, carried, false));
  runtime::JoinResult<Result<ServiceInstance>> joined = co_await task.join();
  const ReconcileAction action = kind == StartKind::RestartForChange || kind == StartKind::RestartForFailure
                                     ? ReconcileAction::Restart
                                     : ReconcileAction::Start;
  std::optional<Result<ServiceInstance>> outcome = start_outcome(std::move(joined), std::move(task), service.name, action);
  if (!outcome) co_return runtime::cancelled_error();  // our caller gave up; the start goes on
  co_return std::move(*outcome);
}

std::optional<Result<ServiceInstance>> Reconciler::start_outcome(runtime::JoinResult<Result<ServiceInstance>> joined,
                                                                 StartTask task, const std::string& name,
                                                                 ReconcileAction action) {
  switch (joined.status) {
    case runtime::JoinStatus::Completed:
      if (joined.value) return std::move(*joined.value);
      return Result<ServiceInstance>(ZorvaneError::state("Start task ended without a result"));
    case runtime::JoinStatus::Panicked:
      return Result<ServiceInstance>(ZorvaneError::state("Start task failed: " + joined.panic));
    case runtime::JoinStatus::Aborted:
      return Result<ServiceInstance>(runtime::cancelled_error());
    case runtime::JoinStatus::NotFinished:
      break;
  }
  // Nobody waits any more (the pass's wait is over, or the caller gave up);
  // the task goes on, and its failure is told when it comes.
  (void)runtime::spawn(executor_, report_when_done(std::move(task), name, action));
  return std::nullopt;
}

asio::awaitable<Result<ServiceInstance>> Reconciler::start_task(std::shared_ptr<Reconciler> self, Service service,
                                                                StartKind kind, RestartInfo carried,
                                                                bool take_permit) {
  std::optional<runtime::AsyncSemaphore::Permit> permit;
  if (take_permit) {
    Result<runtime::AsyncSemaphore::Permit> taken = co_await self->task_permits_.acquire();
    bool stopping = !taken.ok();
    {
      std::lock_guard lock(self->state_mu_);
      stopping = stopping || self->stopping_;
      // Waited for a permit behind other starts: a stop of everything that
      // began meanwhile keeps this one from coming up.
      if (stopping) {
        self->memory_[service.name].in_flight = false;
        ++self->state_generation_;
      }
    }
    if (stopping) co_return ZorvaneError::service(service.name, std::string(kStartNotWanted));
    permit.emplace(std::move(taken).value());
  }
  const bool plain_start = kind != StartKind::RestartForChange && kind != StartKind::RestartForFailure;
  StartOptions options;
  // The new marker carries the restart's record from its first save on.
  options.restart = carried;
  if (kind == StartKind::Start || kind == StartKind::StartAfterDeath) {
    // A pass decided this start from what its discovery saw; a stop on
    // request since then keeps the service down. Asked again under the
    // service's lock, where the controller also refuses a service that a
    // start on request has brought up meanwhile.
    options.still_wanted = [weak = std::weak_ptr<Reconciler>(self), name = service.name] {
      const std::shared_ptr<Reconciler> reconciler = weak.lock();
      return reconciler && !reconciler->is_stopped(name);
    };
  }
  Result<ServiceInstance> outcome = ZorvaneError::state("Start not attempted");
  if (plain_start) {
    outcome = co_await self->actions_->start(service, std::move(options));
  } else {
    const std::chrono::nanoseconds cap = self->shutdown_cap();
    outcome = co_await self->actions_->restart(service, cap, std::move(options));
  }
  if (!outcome && is_start_refusal(outcome.error())) {
    // Nothing was done: what runs (or stays down) is what another start or
    // a stop on request made of it.
    std::lock_guard lock(self->state_mu_);
    self->memory_[service.name].in_flight = false;
    ++self->state_generation_;
    co_return outcome;
  }
  bool left_down = !outcome.ok();
  if (!outcome && !plain_start) {
    // A restart whose stop failed leaves the instance and its marker.
    const Result<std::optional<InstanceMarker>> marker = co_await self->store_->load(service.name);
    left_down = !(marker && marker.value());
  }
  self->record_start_outcome(service, kind, carried, outcome.ok(), outcome.ok() ? "" : outcome.error().to_string(),
                             left_down);
  co_return outcome;
}

void Reconciler::record_start_outcome(const Service& service, StartKind kind, const RestartInfo& carried, bool ok,
                                      const std::string& error, bool left_down) {
  const std::string hash = service.calculate_runtime_hash();
  const Timestamp t = now();
  std::lock_guard lock(state_mu_);
  ++state_generation_;
  Memory& memory = memory_[service.name];
  memory.in_flight = false;
  if (ok) {
    memory = Memory{};
    return;
  }
  if (kind == StartKind::OnRequest || !left_down) return;  // the old instance still runs, or a request failed
  if (kind == StartKind::RestartForFailure || kind == StartKind::StartAfterDeath) {
    // Down after a restart for failure: decided as failed again, no sooner
    // than the carried record allows.
    memory.died = carried;
    memory.died_hash = hash;
    memory.died_reason = error;
    memory.died_at.reset();
    return;
  }
  if (memory.start_hash != hash) memory.start_failures = 0;
  if (memory.start_failures < UINT32_MAX) ++memory.start_failures;
  memory.start_hash = hash;
  memory.start_error = error;
  const std::chrono::nanoseconds backoff = backoff_after(service.restart, memory.start_failures);
  memory.next_start_at = std::min(runtime::add(t, backoff), kLatestStorableTimestamp);
  due_.set({service.name, DueKind::StartRetry}, *memory.next_start_at, backoff);
}

}  // namespace zorvane::reconciler
