// The reconciler: keeps the services of the active manifest running on this
// machine. A pass (reconcile) discovers the instances the markers record,
// decides for every manifest service whether to start, restart, health-check
// it or leave it alone (reconcile_service, determine_action), carries that
// out through the service controller, and then stops the orphans, instances
// whose service the manifest no longer names. stop_all_services stops every
// live instance whatever the manifest says.
//
// One reconciler per process, shared by reference count (shared_ptr) between
// the orchestrator, its loop's task, the futures of a pass and the request
// handlers; all of them see the one store, controller, discovery, manifest,
// stopped set and bookkeeping. Its two long locks, the loop lock and the
// manifest lock, take their places in the one order of every lock
// (orchestrator/lock_order.h); its short mutexes (the stopped set, the time
// stamps, the per-service bookkeeping) are never held across a wait. The
// views, the logs, the status and the health check on request take none of
// the manifest lock: they read the manifest last set (a shared, never changed
// snapshot, published under the short state mutex), so no read waits behind
// a pass, or behind a set_manifest that waits for one.
//
// A start, stop or restart of one service, asked for by a request or decided
// by a pass, holds that service's one lock (the controller's) from its
// decision to its saved marker: a pass's start asks again there whether the
// service was stopped on request meanwhile, and every start whether it runs
// already; health results are written back under the same lock, and only
// into the marker of the instance that was probed. So any mix of them ends
// with one instance, the one its marker records.
//
// Due times (a health check's next_check, a restart's next_eligible, a failed
// start's next try) are judged on the monotonic clock (due_times.h): a step
// of the wall clock neither holds checks and restarts back nor makes them all
// due at once, while the records keep the UTC times they were written with.
// After a health check of a pass, the unhealthy rule judges its fresh record
// in the same pass, so a check due at every pass still leads to a restart.
//
// Restart bookkeeping, kept so that a failing service is neither restarted
// on every pass nor left in a restart storm:
// - a restart for failure (a dead instance, or an unhealthy one whose stored
//   failures reached the check's `retries`) counts in the marker's restart
//   record: count and consecutive_failures one up, last_restart now,
//   next_eligible now + min(delay × 2^(count−1), max_delay); the restart rule
//   (PolicyEnforcer) then limits and delays the next one. A restart for a
//   configuration change counts nothing;
// - an instance that died (discovery cleaned up its marker) is handed to the
//   decision as a Failed instance carrying the dead marker's record, until it
//   is restarted, the configuration changes, or the service leaves the
//   manifest or is stopped on request;
// - a start that fails is tried again only after the same back-off, counted
//   by consecutive failed starts (not against `attempts`); a configuration
//   change, a new manifest or a start on request tries at once;
// - a start, once begun, runs to its end on a task of its own: a pass that
//   runs out of time stops waiting for it, and later passes leave the service
//   alone until it has ended;
// - when the restart rule refuses a dead instance for good (mode never, or
//   limited with every attempt used), WARN "Service '{name}' will not be
//   restarted: {count} of {attempts} attempts used" (mode never: "...: its
//   restart mode is never"), once until it runs again.
//
// The views say why a manifest service is down: a service whose start or
// restart is under way is Starting (from the decision to its end); one whose
// process ended (the controller's exit book, or discovery found it dead) or
// whose start failed is Failed, with "error_message" the reason ("exited
// with code N at {time}", "killed by signal NAME at {time}", the start
// error's text, or "process {pid} is no longer running" when its end was not
// seen), "stopped_at" the time of a seen end and "restart" the record the
// restart rule works from (without "next_eligible" once the rule has given
// up: mode never, or every attempt used); until it runs again, its
// configuration changes, it leaves the manifest or it is stopped on request.
// Every other field is the one the Stopped view gives: no pid, the health
// unknown with no next check.
// Every log event has the target "zorvane::reconciler::reconciler".
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "zorvane/manifest/manifest.h"
#include "zorvane/manifest/service.h"
#include "zorvane/reconciler/controller/controller.h"
#include "zorvane/reconciler/discovery/discovery.h"
#include "zorvane/reconciler/loop/collaborators.h"
#include "zorvane/reconciler/loop/decision.h"
#include "zorvane/reconciler/loop/due_times.h"
#include "zorvane/reconciler/loop/service_list_json.h"
#include "zorvane/reconciler/state/instance_store.h"
#include "zorvane/reconciler/state/policy.h"
#include "zorvane/reconciler/state/reconciler_config.h"
#include "zorvane/reconciler/state/status.h"
#include "zorvane/reconciler/state/types.h"
#include "zorvane/result.h"
#include "zorvane/runtime/async_mutex.h"
#include "zorvane/runtime/async_rw_lock.h"
#include "zorvane/runtime/async_semaphore.h"
#include "zorvane/runtime/cancel_token.h"
#include "zorvane/runtime/task_handle.h"
#include "zorvane/utils/timestamp.h"

namespace zorvane::reconciler {

using manifest::Manifest;
using manifest::Service;

// The outcome of one service's step of a pass. A per-service failure is
// reported here, never as an error of the pass.
struct ReconcileResult {
  std::string service_name;
  ReconcileAction action = ReconcileAction::Nothing;
  bool success = true;
  std::optional<std::string> error;  // the failing step's error text; absent on success
  ServiceState previous_state = ServiceState::Stopped;
  ServiceState new_state = ServiceState::Stopped;

  bool operator==(const ReconcileResult&) const = default;
};

// The fixed limits of passes and stops; tests shrink them.
struct ReconcilerLimits {
  // Service futures of one pass phase in flight at once.
  std::size_t tasks_in_flight = 10;
  // How long one service's step may take once it holds its permit.
  std::chrono::nanoseconds service_deadline = std::chrono::seconds(30);
  // How long a stop waits for the loop to end.
  std::chrono::nanoseconds loop_stop_wait = std::chrono::seconds(10);
};

// Replacements of what the reconciler builds for itself; an empty member
// keeps the real one.
struct ReconcilerOverrides {
  std::shared_ptr<ServiceActions> actions;
  std::shared_ptr<HealthProbe> health;
  std::shared_ptr<InstanceSource> instances;
  std::function<Timestamp()> clock;
  // The monotonic clock the due times are kept on.
  std::function<std::chrono::steady_clock::time_point()> steady_clock;
};

class Reconciler : public std::enable_shared_from_this<Reconciler> {
 public:
  // The shutdown cap used when forced_shutdown_timeout does not parse.
  static constexpr std::chrono::seconds kFallbackShutdownCap{30};

  // Validates `config` (its errors unchanged: Config for an unparsable
  // duration or a zero max_parallel_downloads, FileSystem for the
  // directories; and Config "Invalid reconcile_interval '{text}': must be
  // greater than zero", as a zero period would spin the loop), creates the store under data_dir, the controller (its
  // services' tasks on `executor`) and the discovery over it, logs INFO
  // "Initialized Reconciler with config: {ReconcilerConfig debug form}" and
  // returns the idle reconciler: no manifest, no loop, nothing stopped.
  static boost::asio::awaitable<Result<std::shared_ptr<Reconciler>>> with_config(
      ReconcilerConfig config, boost::asio::any_io_executor executor, ReconcilerLimits limits = {},
      ReconcilerOverrides overrides = {});

  const ReconcilerConfig& config() const { return config_; }
  const ReconcilerLimits& limits() const { return limits_; }
  const std::shared_ptr<InstanceStore>& store() const { return store_; }
  const std::shared_ptr<ServiceController>& controller() const { return controller_; }
  const std::shared_ptr<InstanceDiscovery>& discovery() const { return discovery_; }

  // --- The active manifest --------------------------------------------------

  // Logs INFO "Setting new manifest with {n} services", waits for a running
  // pass to end (the manifest's write lock) and replaces the manifest. Pending
  // back-offs of failed starts end: the new manifest is tried at once, by a
  // pass the loop runs at once (request_pass). When its services differ from
  // the active ones, the controller forgets the sources it refused.
  boost::asio::awaitable<void> set_manifest(Manifest manifest);
  // set_manifest without the wait: when no pass holds the manifest it is set
  // at once; else it is kept, set by a task of its own as soon as the pass
  // ends, and this returns at once. Whichever manifest was handed over last,
  // by either call, is the one in force at the end.
  boost::asio::awaitable<void> set_manifest_soon(Manifest manifest);
  // Waits like set_manifest and leaves no manifest active (the history it
  // came from was reset): passes run nothing until a manifest is set.
  boost::asio::awaitable<void> clear_manifest();
  // A copy of the active manifest, or none; never waits for a pass.
  boost::asio::awaitable<std::optional<Manifest>> get_manifest();
  // The active manifest as last set, shared and never changed, or null.
  std::shared_ptr<const Manifest> manifest_snapshot() const;

  // --- The loop -------------------------------------------------------------

  // Spawns the loop (INFO "Starting reconciliation loop"): the stopped set is
  // emptied, a fresh cancellation token replaces the stored one, and a task
  // runs one pass at once and then one per interval (missed ticks skipped),
  // each within twice the interval (saturating). Fails with State "Reconciler
  // is already running" while a loop handle is stored, even of a loop that
  // has ended or hangs: only stop clears it.
  boost::asio::awaitable<Result<void>> start();

  // Cancels the stored token, waits for the loop at most `loop_stop_wait`
  // (ERROR "Reconciliation task panicked: {}", WARN "Reconciliation task did
  // not finish within timeout"), INFO "Reconciliation loop stopped", then
  // stops all services and returns that result. While it runs no new start
  // begins (a pass or a request asking for one gets State "Reconciler is
  // stopping"); starts already begun are waited for and what they started is
  // stopped as well, so nothing is left running. A start waits for it to
  // end; is_running (false from its beginning), the views and the status
  // never wait for it.
  boost::asio::awaitable<Result<void>> stop();

  // Whether a loop task is stored, has not ended, and stamped its heartbeat
  // no more than three intervals ago (saturating; exactly three still counts).
  // Before the first heartbeat: true (DEBUG "No heartbeat yet, assuming
  // reconciliation loop is starting up"); a heartbeat in the future counts as
  // infinitely old. Too old: WARN "Reconciliation loop appears HUNG (last
  // heartbeat {s} seconds ago, max allowed {s}s)" and false.
  boost::asio::awaitable<bool> is_running();
  // The same, at once: a plain call (the liveness probe answers without a
  // coroutine). Thread-safe.
  bool running_now() const;

  // Asks the loop for a pass at once; returns at once. A loop waiting for its
  // next tick wakes and runs one; a pass under way is followed by one more
  // as soon as it ends. Requests made before the loop takes one up, however
  // many, make one pass. Without a loop the request waits for the next loop,
  // whose first pass runs at once anyway. The timer's schedule stays as it
  // was. Thread-safe.
  void request_pass();

  // The reconcile interval, parsed and checked when the reconciler was built.
  std::chrono::nanoseconds interval() const { return interval_; }

  // --- Views and operations on request -------------------------------------

  // The live view of `name` (the instance from its marker, with the manifest's
  // definition for a manifest service), the stopped view of a manifest
  // service without a usable marker, the orphan view of a marker outside the
  // manifest (ERROR "Failed to load service {name}: {error}" when its load
  // fails), or none.
  boost::asio::awaitable<std::optional<ServiceInstance>> get_service(const std::string& name);
  // One view per manifest service, then the orphans' views. Marker troubles
  // are logged and never fail the list.
  boost::asio::awaitable<std::vector<ServiceInstance>> list_services();
  // list_services as the control API writes it: each view's compact JSON
  // object, in the list's order. A view's object is written once per change
  // (its definition replaced by another manifest, any field of its status, an
  // orphan's marker) and kept: an unchanged view hands out the kept bytes.
  // The list itself is kept too: while the manifest, the markers' listing and
  // the exit book are those it was made from, and it was made of manifest
  // services that all had a marker with an instance (no orphan, nothing that
  // waits for a start or failed one), the same list is handed out without
  // looking at any view; and a list made again of the same objects is the
  // kept one. Fails when a view cannot be written (a log path that is not
  // UTF-8).
  boost::asio::awaitable<Result<std::shared_ptr<const ServiceListJson>>> list_services_json();
  // get_service written the same way, from the same kept bytes; none when
  // get_service gives none.
  boost::asio::awaitable<Result<std::shared_ptr<const std::string>>> get_service_json(const std::string& name);
  // The last `lines` (default 100) lines of the service's current standard
  // output log ("info", "stdout"), then of its standard error log ("error",
  // "stderr"), stamped now: the running instance's logs, or, when none runs,
  // the last ones it wrote (data_dir/services/{name}/stdout.log and
  // stderr.log; DEBUG "Service '{name}' not running, reading its last log
  // files"), which tell why it failed. Errors: Manifest "No manifest
  // loaded"; Service (name, "Service not found in manifest"); Io when a log
  // file that exists cannot be read.
  boost::asio::awaitable<Result<std::vector<LogEntry>>> list_service_logs(const std::string& name,
                                                                          std::optional<std::size_t> lines);
  // Probes the running service now and saves the record into its marker as a
  // pass would (the restart record kept, or ended by a late enough healthy
  // check). Errors: ServiceNotFound for a name outside the manifest; Service
  // (name, "Service is not running"); the probe machinery's error.
  boost::asio::awaitable<Result<HealthInfo>> check_health_service(const std::string& name);
  // The reconciler's status: running or stopped, the manifest version, the
  // last pass start and the next (start + interval), and the counts of the
  // views by state; services_total counts manifest services plus orphans.
  boost::asio::awaitable<ReconcilerStatus> get_status();

  // Starts a manifest service on request: ServiceNotFound outside the
  // manifest; Service (name, "Service is already running") when its binary
  // marker's pid answers signal 0; else the controller's start (its error
  // unchanged), which asks the same again under the service's lock. The manifest lock is released before the start, which may
  // download for minutes. A success clears the stopped mark and the restart
  // and start bookkeeping and logs INFO "Service '{name}' started".
  boost::asio::awaitable<Result<void>> start_service(const std::string& name);
  // Stops a service on request: ServiceNotFound when get_service knows none;
  // marks it stopped (kept whatever happens), stops it with the forced
  // shutdown cap, INFO "Service '{name}' stopped" on success.
  boost::asio::awaitable<Result<void>> stop_service(const std::string& name);

  // --- The pass -------------------------------------------------------------

  // One pass: INFO "Manual reconciliation triggered", the start time stamped,
  // discovery (its error ends the pass and is returned), INFO "Discovered {n}
  // running instances"; without a manifest INFO "No manifest set, skipping
  // reconciliation" and no results. Then every manifest service through
  // reconcile_service, at most `tasks_in_flight` futures at once, each first
  // taking one of the pass's max_parallel_downloads permits for its own step
  // (the decision, a health check) and then given `service_deadline` (ERROR
  // "Service '{name}' reconciliation TIMED OUT after {s}s" and the result
  // Nothing, failed, "Reconciliation timed out after {s}s"); then every
  // orphan stopped (INFO "Stopping orphaned service: {name}", result Stop).
  //
  // A start, restart or orphan stop that the pass begins runs as a task of
  // its own, which holds one of the reconciler's max_parallel_downloads
  // permits for its work: however many passes begin them, no more run at
  // once, and none of them holds a permit of the pass. The pass waits for
  // what it began until half an interval (at most `service_deadline`) after
  // its own beginning: one still running then is reported under way (its
  // action, successful, new state Starting or Stopping) and logs its own
  // failure when it ends (ERROR "Service '{name}' {action} failed: {error}");
  // it is never cut, and later passes leave its service alone while it
  // runs. So only a pass that truly hangs (discovery, a probe) meets the
  // loop's time limit.
  //
  // Results: the services in completion order, then the orphans in
  // completion order. Abandoning the pass abandons its futures and releases
  // its lock and permits; what it began still runs to its end.
  boost::asio::awaitable<Result<std::vector<ReconcileResult>>> reconcile();

  // One service's step (DEBUG "Reconciling service: {name}"): the decision,
  // carried out. Never fails. Start → the controller's start (new state
  // Running, or Failed with the error); Restart → the controller's restart
  // (or, for an instance that died, a start); HealthCheck → a probe whose
  // record is saved into the marker (the restart record kept, or ended by a
  // healthy check at least max_delay after the last restart); Nothing →
  // DEBUG "No action needed for service: {name}". A start still in flight
  // from an earlier pass gives Nothing (new state Starting) with DEBUG
  // "Service '{name}' start still in progress, not acting again"; a failed
  // start whose back-off has not ended gives Nothing (new state Failed) with
  // DEBUG "Service '{name}' waits for its next start attempt at {time}: {last
  // error}", without trying: only real attempts fail.
  boost::asio::awaitable<ReconcileResult> reconcile_service(const std::string& name, const Service& service,
                                                            const std::optional<ServiceInstance>& instance);

  // The decision, first rule that applies: (1) no instance: Nothing when the
  // name was stopped on request (DEBUG "Service '{name}' was intentionally
  // stopped, not auto-restarting"), else Start; (2) the marker's runtime hash
  // differs from the service's (INFO "Service '{name}' configuration changed
  // (hash: {old} -> {new}), needs restart"): Restart; (3) state Failed and
  // the restart rule allows: Restart; (4) a health check due: HealthCheck;
  // (5) stored Unhealthy from a probe that could see the service, failures
  // at least `retries` (never with 0), and the restart rule allows: Restart;
  // (6) Nothing. Never Stop.
  boost::asio::awaitable<ReconcileAction> determine_action(const Service& service,
                                                           const std::optional<ServiceInstance>& instance);

  // --- Stop of everything ---------------------------------------------------

  // INFO "Stopping all services"; a fresh discovery (its error returned,
  // nothing stopped); INFO "No services to stop" when it found nothing, else
  // INFO "Stopping {n} services in parallel", every instance stopped with
  // the forced shutdown time-out as cap (30 s when it does not parse) over
  // the manifest's definition of its service (stop_definition), all at
  // once (each SIGTERM sent at the start, each stop then waiting its own
  // grace), each logged INFO "Successfully stopped
  // service: {name}" or ERROR "Failed to stop service {name}: {error}", then
  // INFO "All {n} services stopped". Then whatever the controller started
  // that no marker records any more is ended too
  // (ServiceController::stop_unrecorded). A failed stop is not an error of
  // the whole.
  boost::asio::awaitable<Result<void>> stop_all_services();

  // --- Shared state, also for the operations on request ---------------------

  // The names stopped on request.
  void mark_stopped(const std::string& name);
  void clear_stopped(const std::string& name);
  void clear_all_stopped();
  bool is_stopped(const std::string& name) const;
  std::set<std::string> stopped_services() const;

  // When the latest pass began.
  std::optional<Timestamp> last_reconcile_started_at() const;
  // Forgets the restart and start bookkeeping of `name` (a start on request).
  void forget_failures(const std::string& name);
  // Whether a start or restart begun by a pass or a request is still running.
  bool start_in_flight(const std::string& name) const;
  // The forced shutdown time-out, 30 s when it does not parse.
  std::chrono::nanoseconds shutdown_cap() const;
  // What a stop of `instance` works from: the active manifest's definition
  // of its service when the manifest names it (its own shutdown_timeout),
  // else the instance's own, rebuilt from its marker ("5s"). Takes no lock
  // but the short state mutex, so a stop never waits behind a pass.
  Service stop_definition(const ServiceInstance& instance) const;

 private:
  // In-memory bookkeeping of one manifest service.
  struct Memory {
    // The restart record of an instance that died, and the runtime hash it ran.
    std::optional<RestartInfo> died;
    std::string died_hash;
    // Why it is down, when it died, and whether the give-up was logged.
    std::string died_reason;
    std::optional<Timestamp> died_at;
    bool gave_up_told = false;
    // Consecutive failed starts, when the next may be tried, the last error
    // and the runtime hash that failed.
    std::uint32_t start_failures = 0;
    std::optional<Timestamp> next_start_at;
    std::string start_error;
    std::string start_hash;
    bool in_flight = false;
  };

  struct Rest;  // what a pass at rest leaves (below)
  // One entry of a pass's work list.
  struct WorkItem {
    std::string name;
    // The active manifest's, whose read lock the pass holds to its end.
    const Service* service;
    std::optional<ServiceInstance> instance;
    std::optional<Decision> decided;  // made already by the pass (step_at_rest)
    // Set by run_item when the step only checked the service and found it
    // as it was, its record kept in memory: the check's fresh record.
    std::optional<HealthInfo> rested;
  };
  struct Orphan {
    std::string name;
    ServiceInstance instance;
  };
  // What a start or restart task was asked to do.
  enum class StartKind { Start, RestartForChange, RestartForFailure, StartAfterDeath, OnRequest };
  using StartTask = runtime::TaskHandle<Result<ServiceInstance>>;
  // A pass's step: the permit of its own work, given back when it begins a
  // start or restart, and where it leaves that task for the pass to wait for
  // (the step's deadline is for its own work only).
  struct PassStep {
    std::optional<runtime::AsyncSemaphore::Permit>* permit = nullptr;
    std::optional<StartTask>* begun = nullptr;
    ListenerReading* listeners = nullptr;  // the pass's, shared by its TCP checks
    // Where a check whose record the store kept in memory leaves that record.
    std::optional<HealthInfo>* kept = nullptr;
    // When the pass began: its checks are next due one interval after it,
    // less `slack` (see check_health).
    std::optional<Timestamp> began;
    std::chrono::nanoseconds slack{0};
  };

  static boost::asio::awaitable<void> run_loop(std::shared_ptr<Reconciler> self, runtime::CancelToken token,
                                               std::uint64_t generation);
  void log_pass(const std::vector<ReconcileResult>& results) const;
  // Waits until no start or restart is in flight.
  boost::asio::awaitable<void> wait_for_starts();
  // What became of a probe's record.
  enum class HealthSaved { Saved, Kept, NoMarker, Superseded };
  // The marker's health replaced by `health` and saved, or kept in memory
  // (Kept) where neither the status nor the failure count changed; the
  // restart record kept unless a healthy check ends it. NoMarker when
  // there was none, Superseded when it records another process than the one
  // probed (a start since the probe).
  boost::asio::awaitable<HealthSaved> save_health(const std::string& name, const Service& service,
                                                  const ServiceInstance& probed, const HealthInfo& health);
  // Under the manifest's write lock: makes `manifest` the active one unless
  // one handed over later (a higher ticket) is in force already.
  void replace_manifest(Manifest manifest, std::uint64_t ticket);
  std::uint64_t next_manifest_ticket();
  static boost::asio::awaitable<void> set_pending_manifest(std::shared_ptr<Reconciler> self);
  // The stopped view of a manifest service, and its status.
  static ServiceInstance stopped_view(const Service& service);
  static ServiceStatus stopped_status(const Service& service);
  // The view of a manifest service without a usable marker, from the
  // bookkeeping: Starting, Failed with its reason, or Stopped (see above);
  // and its status alone.
  ServiceInstance absent_view(const std::string& name, const Service& service) const;
  ServiceStatus absent_status(const std::string& name, const Service& service) const;
  // A marker's view whose process the exit book saw end: Failed with the
  // reason and the time, no pid and the health unknown (no process is left
  // to check), until discovery takes the marker away.
  void apply_exit(ServiceInstance& view) const;
  void apply_exit(const std::string& name, ServiceStatus& status) const;
  // Whether discovery can make an instance of the marker (a binary one with
  // its process, or a static one with its server's record).
  static bool has_instance(const InstanceMarker& marker);
  // The store's listing: the cached one while fresh (no pool job), else a
  // load; none after ERROR "{failure}{error}".
  boost::asio::awaitable<MarkerListing> current_markers(std::string_view failure);
  // The kept JSON of the view of `name`: a manifest service (`definition` in
  // `manifest`, with `status`) or an orphan (`orphan`, its whole view).
  Result<std::shared_ptr<const std::string>> view_json(const std::string& name,
                                                      const std::shared_ptr<const Manifest>& manifest,
                                                      const Service* definition, const ServiceStatus& status,
                                                      const ServiceInstance* orphan);

  // One kept view's bytes and what they were written from.
  struct KeptJson {
    std::shared_ptr<const Manifest> manifest;  // holds `definition`; null for an orphan
    const Service* definition = nullptr;
    ServiceStatus status;
    std::optional<ServiceInstance> orphan;
    std::shared_ptr<const std::string> json;
  };
  // The WARN of a restart rule that gave up on a dead instance, once.
  void note_given_up(const std::string& name, const Service& service, const RestartInfo& record);

  Reconciler(ReconcilerConfig config, ReconcilerLimits limits, std::chrono::nanoseconds interval,
             boost::asio::any_io_executor executor,
             std::shared_ptr<InstanceStore> store,
             std::shared_ptr<ServiceController> controller, std::shared_ptr<InstanceDiscovery> discovery,
             ReconcilerOverrides overrides);

  Timestamp now() const { return clock_(); }

  // The decision over `instance` with its due times read on the monotonic
  // clock (due_); `dead`: the view of an instance that died, which has no
  // health schedule. The marker's runtime hash is the one the instance
  // carries; an instance that carries none (not read from a marker) has the
  // saved marker loaded for it.
  boost::asio::awaitable<Decision> decision_for(const Service& service,
                                               const std::optional<ServiceInstance>& instance, bool dead = false);
  // decision_for from what is in memory: `marker_hash` the saved marker's
  // runtime hash (none: no change is detected), `hash` the service's own
  // (null: computed).
  // With `changes_at`, it also gets the earliest of the instance's due
  // times (its next check, its restart's eligibility), rebased, when that is
  // before what it holds: the time the decision may turn.
  Decision decision_of(const Service& service, const std::optional<ServiceInstance>& instance, bool dead,
                       std::optional<std::string> marker_hash, const std::string* hash = nullptr,
                       Timestamp* changes_at = nullptr);
  // reconcile_service; with `step`, a start or restart it begins is left
  // there (the result saying Starting) instead of waited for; with
  // `decided`, the decision the pass made already over `instance`.
  boost::asio::awaitable<ReconcileResult> reconcile_step(const std::string& name, const Service& service,
                                                         const std::optional<ServiceInstance>& instance,
                                                         const PassStep* step,
                                                         std::optional<Decision> decided = std::nullopt);
  // The step of a manifest service with a live instance, decided from memory
  // alone (the saved marker's hash from the store's fresh listing `markers`,
  // `hash` the service's): its result when the decision is Nothing, logged as
  // reconcile_step logs it, with no permit, deadline or task, since nothing
  // is carried out; else none and the decision for the pass's step.
  std::optional<ReconcileResult> step_at_rest(const std::string& name, const Service& service,
                                              const ServiceInstance& instance, const MarkerMap& markers,
                                              const std::string* hash, std::optional<Decision>& decided,
                                              Timestamp& changes_at);
  // The results of the last pass at rest while nothing it was decided from
  // has changed (this object's state, the store's listing, the exit book)
  // and none of its due times has come; else none.
  std::optional<std::vector<ReconcileResult>> results_at_rest() const;
  // reconcile_service's step for the decided action.
  boost::asio::awaitable<ReconcileResult> carry_out(const std::string& name, const Service& service,
                                                    const std::optional<ServiceInstance>& instance,
                                                    Decision decision, bool dead, const PassStep* step);
  // A start's or restart's outcome written into its result: the new state,
  // a refusal as Nothing (DEBUG "Service '{name}' not started: {why}"), or
  // the failure.
  static void apply_start_outcome(ReconcileResult& result, const Result<ServiceInstance>& outcome);
  // The probe and its record saved; the record when it is the probed
  // instance's own.
  boost::asio::awaitable<std::optional<HealthInfo>> check_health(const std::string& name, const Service& service,
                                                                 const ServiceInstance& instance,
                                                                 ReconcileResult& result, const PassStep* step);
  // Begins the start or restart on a task of its own that records its
  // outcome in the bookkeeping (a pass's, `for_pass`, first takes a permit
  // of the reconciler's). Error: State "Reconciler is stopping".
  Result<StartTask> begin_start(const Service& service, StartKind kind, RestartInfo carried, bool for_pass);
  // begin_start, then waits for its end (a caller that gives up leaves it
  // running, and gets the runtime's cancelled error).
  boost::asio::awaitable<Result<ServiceInstance>> run_start(const Service& service, StartKind kind,
                                                            RestartInfo carried);
  // What a join of a start task tells: its outcome, or none when the join
  // gave up (then a task of its own reports its failure when it ends).
  std::optional<Result<ServiceInstance>> start_outcome(runtime::JoinResult<Result<ServiceInstance>> joined,
                                                       StartTask task, const std::string& name,
                                                       ReconcileAction action);
  static boost::asio::awaitable<Result<ServiceInstance>> start_task(std::shared_ptr<Reconciler> self,
                                                                    Service service, StartKind kind,
                                                                    RestartInfo carried, bool take_permit);
  // An orphan's stop as a task of its own, under a permit of the reconciler's.
  static boost::asio::awaitable<Result<void>> orphan_stop_task(std::shared_ptr<Reconciler> self, std::string name,
                                                               Service definition, std::chrono::nanoseconds cap);
  void record_start_outcome(const Service& service, StartKind kind, const RestartInfo& carried, bool ok,
                            const std::string& error, bool left_down);

  // The steps of a pass.
  // After steps that each only checked a service and found it as it was:
  // the results the next pass reports at rest (every service decided again
  // with its fresh record, and none needing anything), with `rest` and
  // `calm_until` brought past the records kept; none when a step did more
  // or the store's listing moved otherwise. `at_rest` holds the results of
  // the services settled before the steps, in the manifest's order.
  std::optional<std::vector<ReconcileResult>> rest_after_checks(
      const Manifest& manifest, const std::vector<ReconcileResult>& at_rest, std::vector<WorkItem>& work,
      const std::map<std::string, std::string, std::less<>>* hashes, Rest& rest, Timestamp& calm_until);
  boost::asio::awaitable<ReconcileResult> run_item(WorkItem& item, runtime::AsyncSemaphore& permits,
                                                   Timestamp began, std::chrono::steady_clock::time_point until,
                                                   std::shared_ptr<ListenerReading> listeners);
  boost::asio::awaitable<ReconcileResult> stop_orphan(Orphan orphan, std::chrono::nanoseconds cap,
                                                      std::chrono::steady_clock::time_point until);
  // One stop of stop_all_services, logged; true when it succeeded.
  boost::asio::awaitable<bool> stop_instance(Orphan instance, std::chrono::nanoseconds cap);
  // Takes what discovery judged dead into the bookkeeping and drops the
  // bookkeeping of services outside `manifest`.
  void note_dead(const Manifest& manifest, const DiscoveredInstances& found);
  // The Failed view of a manifest service whose instance died, when one is
  // kept and the configuration is still the one it ran.
  std::optional<ServiceInstance> dead_instance(const std::string& name, const Service& service);
  // The Failed view of a death the bookkeeping keeps (`memory.died` set),
  // and that death written into a status.
  static ServiceInstance died_view(const Service& service, const Memory& memory);
  static void mark_died(ServiceStatus& status, const Memory& memory);

  const ReconcilerConfig config_;
  const ReconcilerLimits limits_;
  const std::chrono::nanoseconds interval_;
  const boost::asio::any_io_executor executor_;  // where start tasks run
  const std::shared_ptr<InstanceStore> store_;
  const std::shared_ptr<ServiceController> controller_;
  const std::shared_ptr<InstanceDiscovery> discovery_;
  const std::shared_ptr<ServiceActions> actions_;
  const std::shared_ptr<HealthProbe> health_;
  const std::shared_ptr<InstanceSource> instances_;
  const std::function<Timestamp()> clock_;
  const std::function<std::chrono::steady_clock::time_point()> steady_clock_;
  const PolicyEnforcer policy_{};
  DueTimes due_;

  // Held by the starts, restarts and orphan stops that passes begin, for
  // their whole work: max_parallel_downloads of them at once.
  runtime::AsyncSemaphore task_permits_;

  runtime::AsyncRwLock manifest_lock_;
  // Replaced under manifest_lock_ (write) and state_mu_ both: a pass reads it
  // under the manifest lock, the views copy the pointer under state_mu_.
  std::shared_ptr<const Manifest> active_manifest_;

  // Held by start and stop for their whole run: they exclude each other.
  runtime::AsyncMutex loop_mu_;

  mutable std::mutex state_mu_;  // the members below; never held across a wait
  // Set by start and taken out by stop (both under loop_mu_ too).
  std::optional<runtime::TaskHandle<void>> loop_task_;
  runtime::CancelToken cancel_token_;
  std::optional<Timestamp> last_heartbeat_at_;
  // Set by stop; stays set after it while a loop that did not end in time
  // still runs (until that loop ends or a new one starts): no start begins.
  bool stopping_ = false;
  std::uint64_t loop_generation_ = 0;      // of the latest loop started
  std::uint64_t exited_generation_ = 0;    // of the latest loop ended
  std::uint64_t abandoned_generation_ = 0;  // of a loop a stop gave up on
  // A pass asked for by request_pass and not yet begun; `wake_` is cancelled
  // to wake the loop for it and replaced when the loop takes it up.
  bool pass_requested_ = false;
  runtime::CancelToken wake_;
  std::set<std::string> stopped_;
  // The orphans whose stop a pass began and that has not ended.
  std::set<std::string, std::less<>> stops_in_flight_;
  std::optional<Timestamp> last_reconcile_started_at_;
  std::map<std::string, Memory, std::less<>> memory_;
  // Moved on by every change of what a pass decides from besides the
  // markers: the manifest, the stopped set, the bookkeeping, the loop's
  // start and stop.
  std::uint64_t state_generation_ = 0;
  // A pass at rest: every manifest service ran and needed nothing, there was
  // no orphan and no death. Its results stand for the passes after it while
  // the state generation, the store's listing and the exit book are the ones
  // it read and the monotonic clock is before `until`, its earliest due time.
  struct Rest {
    std::uint64_t generation = 0;
    std::uint64_t listing = 0;
    std::uint64_t exits = 0;
    std::chrono::steady_clock::time_point until;
    std::vector<ReconcileResult> results;
  };
  std::optional<Rest> rest_;
  // The active manifest's services, replaced whole by set_manifest.
  std::shared_ptr<const std::map<std::string, Service, std::less<>>> stop_definitions_;
  // Their runtime hashes, made with them (a pass compares every service's
  // with its marker's); read by a pass under the manifest lock.
  std::shared_ptr<const std::map<std::string, std::string, std::less<>>> runtime_hashes_;

  // Order of the manifests handed over, and the one kept for set_manifest_soon.
  std::uint64_t manifest_tickets_ = 0;
  std::uint64_t applied_ticket_ = 0;
  std::optional<std::pair<std::uint64_t, Manifest>> pending_manifest_;
  bool pending_task_ = false;  // a task waits to set pending_manifest_

  // The list last made, and what it was made from; `reusable` when the list
  // depends on nothing else (see list_services_json).
  struct KeptList {
    std::shared_ptr<const ServiceListJson> list;
    std::shared_ptr<const Manifest> manifest;
    std::uint64_t listing = 0;  // the store's listing_changes()
    std::uint64_t exits = 0;    // the exit book's changes()
    bool reusable = false;
  };
  // The kept list when it may answer for these inputs, else null.
  std::shared_ptr<const ServiceListJson> kept_list_for(const std::shared_ptr<const Manifest>& manifest,
                                                      std::uint64_t listing, std::uint64_t exits) const;

  mutable std::mutex kept_mu_;  // kept_json_ and kept_list_; held only in memory
  std::map<std::string, KeptJson, std::less<>> kept_json_;
  KeptList kept_list_;
};

}  // namespace zorvane::reconciler
