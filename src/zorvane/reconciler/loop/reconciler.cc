// Construction of the reconciler, its shared state and the active manifest.
#include "zorvane/reconciler/loop/reconciler_internal.h"

#include "zorvane/runtime/task_handle.h"
#include "zorvane/reconciler/controller/source_cache.h"
#include "zorvane/reconciler/discovery/discovery_control.h"
#include "zorvane/runtime/run_blocking.h"

namespace zorvane::reconciler {

using manifest::Manifest;
using manifest::Service;

// Builds everything the reconciler shares, in dependency order: the config is checked, the store
// is made over data_dir, then the controller over the store and the discovery over the controller.
// An error before the store exists is returned with nothing constructed. File work runs through
// run_blocking, so the coroutine's executor is not held up by it.
asio::awaitable<Result<std::shared_ptr<Reconciler>>> Reconciler::with_config(ReconcilerConfig config,
                                                                           asio::any_io_executor executor,
                                                                           ReconcilerLimits limits,
                                                                           ReconcilerOverrides overrides) {
  // A copy: the blocking job may outlive a caller that gives up.
  auto validate = [config] { return config.validate(); };
  // A zero period would make the loop spin; refused before any directory is made.
  const std::optional<std::chrono::nanoseconds> interval = config.reconcile_interval_duration();
  // An interval that does not parse is empty here and passes this test. validate below reports it,
  // which is also what makes the later `*interval` valid.
  if (interval && *interval <= std::chrono::nanoseconds{0}) {
    co_return ZorvaneError::config(
        fmt::format("Invalid reconcile_interval '{}': must be greater than zero", config.reconcile_interval));
  }
  ZORVANE_CO_TRY(co_await runtime::run_blocking(validate));
  // The job below captures its own path, so it does not depend on this coroutine's `config`, which
  // is moved away later.
  const std::filesystem::path data_dir = config.data_dir;
  // The store watches its directories from the start: a pass then reads
  // only the markers that changed since the one before.
  auto create_store = [data_dir, executor]() -> Result<std::shared_ptr<InstanceStore>> {
    ZORVANE_TRY_ASSIGN(std::shared_ptr<InstanceStore> created, InstanceStore::create(data_dir));
    created->watch(executor);
    return created;
  };
  // A failed creation ends the construction here, whereas the sweep's result below is dropped:
  // leftovers in the cache do not stop the reconciler from starting.
  ZORVANE_CO_TRY_ASSIGN(std::shared_ptr<InstanceStore> store, co_await runtime::run_blocking(create_store));
  // What a predecessor ended during a download or an unpacking left in the
  // cache would otherwise stay there for good.
  auto sweep = [cache_dir = config.cache_dir] { return sweep_unfinished(cache_dir); };
  (void)co_await runtime::run_blocking(sweep);
  std::shared_ptr<ServiceController> controller =
      ServiceController::create(store, config.data_dir, config.cache_dir, executor);
  // The clock is copied, not moved, because the constructor takes the same override again;
  // discovery and reconciler then read the same time source.
  std::shared_ptr<InstanceDiscovery> discovery =
      make_instance_discovery(controller, overrides.clock ? overrides.clock : std::function<Timestamp()>(utc_now));
  log::info(kReconcilerTarget, fmt::format("Initialized Reconciler with config: {}", config.debug_string()));
  // The constructor is private, so make_shared cannot reach it. `store` and `controller` may be
  // moved only now, after the controller and the discovery were built from them.
  std::shared_ptr<Reconciler> reconciler(new Reconciler(std::move(config), limits, *interval, executor, std::move(store),
                                                        std::move(controller), std::move(discovery),
                                                        std::move(overrides)));
  co_return reconciler;
}

// Members are initialised in the order the class declares them, and several defaults rely on it:
// they read `controller_`, `store_`, `discovery_`, `steady_clock_` and `config_`, not the
// parameters, which have been moved from by then. Moving one of those declarations below its users
// would hand them an uninitialised member.
Reconciler::Reconciler(ReconcilerConfig config, ReconcilerLimits limits, std::chrono::nanoseconds interval,
                       asio::any_io_executor executor,
                       std::shared_ptr<InstanceStore> store,
                       std::shared_ptr<ServiceController> controller, std::shared_ptr<InstanceDiscovery> discovery,
                       ReconcilerOverrides overrides)
    : config_(std::move(config)),
      limits_(limits),
      interval_(interval),
      executor_(std::move(executor)),
      store_(std::move(store)),
      controller_(std::move(controller)),
      discovery_(std::move(discovery)),
      actions_(overrides.actions ? std::move(overrides.actions) : std::make_shared<ControllerActions>(controller_)),
      health_(overrides.health ? std::move(overrides.health) : std::make_shared<CheckerProbe>()),
      instances_(overrides.instances ? std::move(overrides.instances)
                                     : std::make_shared<DiscoverySource>(store_, discovery_)),
      clock_(overrides.clock ? std::move(overrides.clock) : std::function<Timestamp()>(utc_now)),
      steady_clock_(overrides.steady_clock
                        ? std::move(overrides.steady_clock)
                        : std::function<std::chrono::steady_clock::time_point()>(std::chrono::steady_clock::now)),
      due_(steady_clock_),
      task_permits_(config_.max_parallel_downloads) {}

asio::awaitable<void> Reconciler::set_manifest(Manifest manifest) {
  log::info(kReconcilerTarget, fmt::format("Setting new manifest with {} services", manifest.services.size()));
  // The ticket is drawn before the wait, so it records the order of the calls and not the order in
  // which the lock is granted. If call 1 gets the lock after call 2, replace_manifest sees 1 < 2
  // and drops it.
  const std::uint64_t ticket = next_manifest_ticket();
  Result<runtime::AsyncRwLock::WriteGuard> guard = co_await manifest_lock_.write();
  if (!guard) co_return;  // only a cancellation of the caller
  replace_manifest(std::move(manifest), ticket);
}

asio::awaitable<void> Reconciler::set_manifest_soon(Manifest manifest) {
  log::info(kReconcilerTarget, fmt::format("Setting new manifest with {} services", manifest.services.size()));
  const std::uint64_t ticket = next_manifest_ticket();
  // The guard lives to the end of this block, so the replacement happens under the write lock just
  // as in set_manifest.
  if (std::optional<runtime::AsyncRwLock::WriteGuard> guard = manifest_lock_.try_write()) {
    replace_manifest(std::move(manifest), ticket);
    co_return;
  }
  {
    std::lock_guard lock(state_mu_);
    // Only one manifest is kept: storing a new one destroys the one that was waiting, which would
    // have been superseded anyway.
    pending_manifest_.emplace(ticket, std::move(manifest));
    if (pending_task_) co_return;  // the waiting task sets the newest one
    // Set in the same critical section that stores the manifest, so concurrent calls spawn one
    // task between them.
    pending_task_ = true;
  }
  (void)runtime::spawn(executor_, set_pending_manifest(shared_from_this()));
}

asio::awaitable<void> Reconciler::set_pending_manifest(std::shared_ptr<Reconciler> self) {
  while (true) {
    // The lock is awaited before the kept manifest is taken, so one handed over during the wait is
    // still picked up. The guard is released at the end of each round, letting passes in before
    // the next.
    Result<runtime::AsyncRwLock::WriteGuard> guard = co_await self->manifest_lock_.write();
    std::optional<std::pair<std::uint64_t, Manifest>> pending;
    {
      std::lock_guard lock(self->state_mu_);
      pending = std::exchange(self->pending_manifest_, std::nullopt);
      if (!pending || !guard) {
        // Cleared under the mutex that saw nothing pending. A later set_manifest_soon therefore
        // finds either the flag set and its manifest collected by the next round, or the flag
        // clear and spawns a new task; no manifest is left without a task.
        self->pending_task_ = false;
        co_return;
      }
    }
    self->replace_manifest(std::move(pending->second), pending->first);
  }
}

std::uint64_t Reconciler::next_manifest_ticket() {
  std::lock_guard lock(state_mu_);
  // Tickets start at 1 while `applied_ticket_` starts at 0, so the first manifest is accepted.
  return ++manifest_tickets_;
}

void Reconciler::replace_manifest(Manifest manifest, std::uint64_t ticket) {
  // The manifest, its definitions and its hashes are all built before state_mu_ is taken, so
  // readers wait only for the pointer swaps.
  auto published = std::make_shared<const Manifest>(std::move(manifest));
  auto definitions = std::make_shared<const std::map<std::string, Service, std::less<>>>(
      published->services.begin(), published->services.end());
  std::set<std::string, std::less<>> names;
  auto hashes = std::make_shared<std::map<std::string, std::string, std::less<>>>();
  for (const auto& [name, service] : published->services) {
    names.insert(name);
    hashes->emplace(name, service.calculate_runtime_hash());
  }
  bool changed = false;
  {
    std::lock_guard lock(state_mu_);
    // For example, clear_manifest applied ticket 3 while a set_manifest with ticket 2 was still
    // waiting: that older manifest returns here and changes nothing.
    if (ticket < applied_ticket_) return;  // a later hand-over is in force
    applied_ticket_ = ticket;
    // Compared before the old pointer is overwritten. Having had no active manifest also counts as
    // a change.
    changed = !active_manifest_ || active_manifest_->services != published->services;
    active_manifest_ = std::move(published);
    stop_definitions_ = std::move(definitions);
    runtime_hashes_ = std::move(hashes);
    // Results kept from a pass at rest carry the generation they were decided under, so this makes
    // them stale.
    ++state_generation_;
    // Only the back-off of failed starts ends. The record of a death and `in_flight` stay, since a
    // start under way still belongs to its own task.
    for (auto& [name, memory] : memory_) {
      memory.start_failures = 0;
      memory.next_start_at.reset();
    }
  }
  due_.keep_only(names);
  // Sources refused for their size are tried again once the services change.
  if (changed) controller_->forget_refused_sources();
  // Runs after the block above has released state_mu_, which also guards the request flag and is
  // not recursive.
  request_pass();
}

asio::awaitable<void> Reconciler::clear_manifest() {
  Result<runtime::AsyncRwLock::WriteGuard> guard = co_await manifest_lock_.write();
  if (!guard) co_return;  // only a cancellation of the caller
  std::lock_guard lock(state_mu_);
  // Unlike a set, the ticket is drawn after the wait and applied at once, so every manifest handed
  // over before this point, even during the wait, is older and gets refused.
  applied_ticket_ = ++manifest_tickets_;
  // A task already waiting to set it then finds nothing and ends.
  pending_manifest_.reset();
  active_manifest_.reset();
  ++state_generation_;
  // From here stop_definition falls back to the definition each instance carries.
  stop_definitions_.reset();
}

asio::awaitable<std::optional<Manifest>> Reconciler::get_manifest() {
  const std::shared_ptr<const Manifest> manifest = manifest_snapshot();
  if (!manifest) co_return std::nullopt;
  // The manifest is copied from the snapshot after the mutex is released; the shared pointer keeps
  // it alive if another replaces it meanwhile.
  co_return *manifest;
}

std::shared_ptr<const Manifest> Reconciler::manifest_snapshot() const {
  std::lock_guard lock(state_mu_);
  return active_manifest_;
}

void Reconciler::mark_stopped(const std::string& name) {
  std::lock_guard lock(state_mu_);
  stopped_.insert(name);
  // Moved on even when the name was already in the set; the cost is at most one pass decided
  // afresh.
  ++state_generation_;
}

void Reconciler::clear_stopped(const std::string& name) {
  std::lock_guard lock(state_mu_);
  stopped_.erase(name);
  ++state_generation_;
}

void Reconciler::clear_all_stopped() {
  std::lock_guard lock(state_mu_);
  stopped_.clear();
  ++state_generation_;
}

bool Reconciler::is_stopped(const std::string& name) const {
  std::lock_guard lock(state_mu_);
  return stopped_.contains(name);
}

std::set<std::string> Reconciler::stopped_services() const {
  std::lock_guard lock(state_mu_);
  // Returns a copy, so the caller can iterate it while other threads change the set.
  return stopped_;
}

std::optional<Timestamp> Reconciler::last_reconcile_started_at() const {
  std::lock_guard lock(state_mu_);
  return last_reconcile_started_at_;
}

void Reconciler::forget_failures(const std::string& name) {
  std::lock_guard lock(state_mu_);
  auto it = memory_.find(name);
  // A name without bookkeeping changes nothing, so the generation stays as it was.
  if (it == memory_.end()) return;
  // Carried over the reset because a start may still be running: losing the flag would let a pass
  // act on the service a second time.
  const bool in_flight = it->second.in_flight;
  it->second = Memory{};
  it->second.in_flight = in_flight;
  ++state_generation_;
}

bool Reconciler::start_in_flight(const std::string& name) const {
  std::lock_guard lock(state_mu_);
  auto it = memory_.find(name);
  return it != memory_.end() && it->second.in_flight;
}

Service Reconciler::stop_definition(const ServiceInstance& instance) const {
  std::shared_ptr<const std::map<std::string, Service, std::less<>>> definitions;
  {
    std::lock_guard lock(state_mu_);
    // Copying the pointer keeps this map alive for the lookup below, which runs without the mutex
    // even if replace_manifest swaps in another map.
    definitions = stop_definitions_;
  }
  if (definitions) {
    if (auto it = definitions->find(instance.service.name); it != definitions->end()) return it->second;
  }
  return instance.service;
}

std::chrono::nanoseconds Reconciler::shutdown_cap() const {
  return config_.forced_shutdown_timeout_duration().value_or(kFallbackShutdownCap);
}

}  // namespace zorvane::reconciler
