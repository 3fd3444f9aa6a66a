// The orchestrator: the facade of the library. It owns the manifest history
// store, one reconciler, the manifest auto-refresh and LAN address watch
// loops and their shared state, and offers the manifest, service, lifecycle,
// status, maintenance and override operations the control API and the
// desktop shell call.
//
// Shared by reference count (std::shared_ptr) between the shell, the control
// API and its own loops. clone_for_task gives a second record with copies of
// the settings, the platform and the transient secret, a clone of the current
// loop token, and every other field shared with the original (so a value
// written through one is seen through the other).
//
// Lifecycle (log target "zorvane::orchestrator::lifecycle"):
//   start    when the reconciliation loop does not run: restore the newest
//            stored manifest (once in the life of the orchestrator, only when
//            no manifest is active), start the reconciler; then renew a
//            cancelled loop token and spawn each loop whose slot is empty and
//            whose interval has a non-zero whole-second part.
//   stop     cancel the loops, wait up to 5 s for each, stop the reconciler
//            (which stops every running service).
//   restart  stop, then start, in one hold of the lock below.
//   is_running  the refresh loop's slot holds a task, or the reconciler runs.
// Start, stop, restart and the resets each hold the lifecycle lock from
// their beginning to their end, so they run one at a time, whoever asks
// (the control API, the shell, the agent): a start never meets the half-done
// stop of a concurrent restart, and eight restarts at once end with one
// running loop. is_running and the status take no part in it. The lifecycle
// lock is the first in the one order of every lock (lock_order.h).
//
// The data directory is locked for the orchestrator's whole life (see
// data_dir_lock.h): with_config fails with "Data directory '{dir}' is in use
// by another orchestrator (pid {pid})" (State) while another holds it,
// before anything in the directory (the history, the markers, the services)
// is opened. A data directory that lets its group or others in is left as
// it is; construction says so once, at WARN.
//
// Every operation is safe to call from any task at any time; none throws.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "zorvane/manifest/manifest.h"
#include "zorvane/manifest/platform.h"
#include "zorvane/manifest/service_overrides.h"
#include "zorvane/orchestrator/manifest_ops.h"
#include "zorvane/orchestrator/orchestrator_config.h"
#include "zorvane/orchestrator/pipeline.h"
#include "zorvane/orchestrator/status.h"
#include "zorvane/reconciler/loop/reconciler.h"
#include "zorvane/reconciler/state/status.h"
#include "zorvane/reconciler/state/types.h"
#include "zorvane/result.h"
#include "zorvane/runtime/cancel_token.h"
#include "zorvane/utils/timestamp.h"

namespace zorvane::platform {
class System;
}

namespace zorvane::orchestrator {

using manifest::Manifest;
using manifest::Platform;
using manifest::ServiceOverrides;

class HistoryStore;
class TransientSecret;

// What a request that stops services may take beyond the control API's
// request time-out (Orchestrator::stop_allowance).
struct StopAllowance {
  std::chrono::milliseconds service;       // one service's stop or restart
  std::chrono::milliseconds orchestrator;  // the orchestrator's stop or restart
};

// What the program never changes but tests do.
struct OrchestratorOptions {
  // Where the LAN address and the home directory come from (templates, the
  // watch loop, the status document); the process-wide system when null.
  // Must outlive the orchestrator.
  platform::System* system = nullptr;
  reconciler::ReconcilerLimits reconciler_limits = {};
  reconciler::ReconcilerOverrides reconciler_overrides = {};
  // How long stop waits for each of the two loops.
  std::chrono::nanoseconds loop_stop_wait = std::chrono::seconds(5);
};

class Orchestrator : public std::enable_shared_from_this<Orchestrator> {
 public:
  static constexpr std::chrono::seconds kRefreshIntervalFallback{300};
  static constexpr std::chrono::seconds kWatchIntervalFallback{5};
  static constexpr std::chrono::seconds kBackoffCap{3600};
  static constexpr std::chrono::milliseconds kRestartPause{100};

  // Platform detection, the reconciler's settings, the data directory's lock
  // on the blocking pool (its refusal or error; nothing further built), the
  // store (its error unchanged; nothing further built), the reconciler (its
  // error unchanged), the transient secret, the empty loop slots, a fresh
  // token, started_at now. Logs nothing of its own but the WARN "Data
  // directory '{dir}' is open to other users (mode {mode}): ..." for a data
  // directory its group or others may enter; starts nothing.
  static boost::asio::awaitable<Result<std::shared_ptr<Orchestrator>>> with_config(
      OrchestratorConfig config, boost::asio::any_io_executor executor, OrchestratorOptions options = {});
  // with_config over OrchestratorConfig::defaults().
  static boost::asio::awaitable<Result<std::shared_ptr<Orchestrator>>> create(boost::asio::any_io_executor executor);

  std::shared_ptr<Orchestrator> clone_for_task() const;

  // --- Accessors -----------------------------------------------------------

  const OrchestratorConfig& config() const { return config_; }
  const Platform& platform() const { return platform_; }
  const std::shared_ptr<HistoryStore>& store() const;
  const std::shared_ptr<reconciler::Reconciler>& reconciler() const;
  Timestamp started_at() const;
  // The current loop token (a clone sharing its cancelled state).
  runtime::CancelToken loop_token() const;
  std::optional<Timestamp> last_manifest_refresh_at() const;
  boost::asio::awaitable<std::optional<std::string>> last_lan_ip() const;
  boost::asio::awaitable<std::uint32_t> refresh_failures() const;

  // --- Lifecycle -------------------------------------------------------------

  boost::asio::awaitable<Result<void>> start();
  boost::asio::awaitable<Result<void>> stop();
  // stop, then (when it succeeded) start at once.
  boost::asio::awaitable<Result<void>> restart();
  // The refresh loop's slot holds a task (ended or not) or the reconciler
  // runs; asks the reconciler in every case. Never fails.
  boost::asio::awaitable<bool> is_running();
  // The reconciliation loop runs with a fresh heartbeat (Reconciler::is_running),
  // at once: a plain call that never waits.
  bool reconciler_running() const;
  // The status document; never fails.
  boost::asio::awaitable<OrchestratorStatus> get_status();

  // --- Manifests (see manifest_ops.h) ---------------------------------------

  boost::asio::awaitable<Result<AppliedManifest>> apply_manifest(Manifest manifest);
  boost::asio::awaitable<Result<Manifest>> apply_manifest_from_file(std::string path);
  boost::asio::awaitable<Result<Manifest>> apply_manifest_from_url(std::string url);
  boost::asio::awaitable<Result<Manifest>> refresh_manifest();
  boost::asio::awaitable<Result<std::vector<Manifest>>> list_manifests();
  // The newest stored manifest (unrendered), or none.
  boost::asio::awaitable<Result<std::optional<Manifest>>> get_latest_manifest();
  // The reconciler's active (processed) manifest, or none.
  boost::asio::awaitable<std::optional<Manifest>> get_active_manifest();
  // A pipeline with the values of this moment. Blocking.
  ManifestPipeline create_pipeline() const;

  // --- Overrides -------------------------------------------------------------

  boost::asio::awaitable<Result<std::optional<ServiceOverrides>>> get_service_overrides();
  // Stores (or removes) them, then applies the newest stored manifest again
  // when the reconciliation loop runs.
  boost::asio::awaitable<Result<void>> set_service_overrides(ServiceOverrides overrides);
  boost::asio::awaitable<Result<void>> clear_service_overrides();

  // --- Maintenance (see maintenance.h; refused while running) ---------------

  boost::asio::awaitable<Result<void>> reset_database();
  boost::asio::awaitable<Result<void>> reset_cache();
  boost::asio::awaitable<Result<void>> reset_data();

  // --- Service operations ----------------------------------------------------

  boost::asio::awaitable<std::vector<reconciler::ServiceInstance>> list_services();
  // The list and one service as the control API sends them: each view's
  // compact JSON object, kept between calls, and the list's page kept with
  // the list (Reconciler::list_services_json).
  boost::asio::awaitable<Result<std::shared_ptr<const reconciler::ServiceListJson>>> list_services_json();
  // Null when get_service gives none.
  boost::asio::awaitable<Result<std::shared_ptr<const std::string>>> get_service_json(std::string name);
  // Always succeeds, with the instance or with none.
  boost::asio::awaitable<Result<std::optional<reconciler::ServiceInstance>>> get_service(std::string name);
  // A failure e becomes Service(name, "Failed to start: " + e's text).
  boost::asio::awaitable<Result<void>> start_service(std::string name);
  // A failure e becomes Service(name, "Failed to stop: " + e's text).
  boost::asio::awaitable<Result<void>> stop_service(std::string name);
  // stop_service; when it succeeded, 100 ms pause, then start_service.
  boost::asio::awaitable<Result<void>> restart_service(std::string name);
  boost::asio::awaitable<Result<std::vector<reconciler::LogEntry>>> list_service_logs(
      std::string name, std::optional<std::size_t> lines);
  boost::asio::awaitable<Result<reconciler::HealthInfo>> check_health_service(std::string name);
  // The longest stop under the forced shutdown time-out of `config` (the
  // reconciler's fallback when the text does not parse, or without
  // settings), so that a stop that waits out a service's grace time, kills
  // it and sees its port released is answered with its outcome; the
  // orchestrator's own stop first waits for the reconciliation loop too.
  // Rounded up to whole milliseconds, saturating.
  static StopAllowance stop_allowance(const OrchestratorConfig* config);

  // Shared state of all records of one orchestrator; public only so that the
  // implementation files can name it.
  struct Shared;

  Orchestrator(OrchestratorConfig config, Platform platform, std::shared_ptr<const TransientSecret> secret,
               std::shared_ptr<Shared> shared, runtime::CancelToken token);
  ~Orchestrator();

 private:
  friend struct OrchestratorLoops;

  boost::asio::awaitable<void> restore_once();
  boost::asio::awaitable<void> spawn_loops();
  // start and stop for a caller that holds the lifecycle lock.
  boost::asio::awaitable<Result<void>> start_locked();
  boost::asio::awaitable<Result<void>> stop_locked();

  OrchestratorConfig config_;
  Platform platform_;
  std::shared_ptr<const TransientSecret> secret_;
  std::shared_ptr<Shared> shared_;
  mutable std::mutex token_mu_;
  runtime::CancelToken token_;
};

}  // namespace zorvane::orchestrator
