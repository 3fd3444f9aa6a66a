/*
 * Builds an orchestrator over one data directory and passes its manifest, override and maintenance
 * calls on to the objects that do the work. Construction goes step by step (directory lock,
 * history store, reconciler, manifest operations), and the first failure ends it with that step's
 * error. What it builds lives in one Shared record that clones hold in common, while settings,
 * platform and loop token are kept in each record. Manifest changes go through the manifest
 * operations, which reach the reconciler over a small adapter; plain reads go straight to the
 * store or the reconciler. Maintenance calls back into the Shared record through hooks set at
 * construction.
 */
#include "zorvane/orchestrator/orchestrator.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include "zorvane/log/log.h"
#include "zorvane/orchestrator/history_store.h"
#include "zorvane/orchestrator/log_targets.h"
#include "zorvane/orchestrator/orchestrator_shared.h"
#include "zorvane/orchestrator/overrides_ops.h"
#include "zorvane/orchestrator/transient_secret.h"
#include "zorvane/platform/lan_address.h"
#include "zorvane/platform/system.h"
#include "zorvane/runtime/run_blocking.h"
#include "zorvane/utils/files.h"

namespace zorvane::orchestrator {
using manifest::Manifest;
using manifest::Platform;
using manifest::ServiceOverrides;

namespace {

// The Reconciler behind the link the manifest and override operations use.
class ReconcilerAdapter final : public ReconcilerLink {
 public:
  // Holds a share of the reconciler, so the link stays usable for as long as the manifest
  // operations keep the adapter.
  explicit ReconcilerAdapter(std::shared_ptr<reconciler::Reconciler> r) : r_(std::move(r)) {}
  boost::asio::awaitable<void> hand_over(Manifest processed) override {
    co_await r_->set_manifest(std::move(processed));
  }
  boost::asio::awaitable<void> hand_over_soon(Manifest processed) override {
    co_await r_->set_manifest_soon(std::move(processed));
  }
  boost::asio::awaitable<bool> is_running() override {
    bool running = co_await r_->is_running();
    co_return running;
  }

 private:
  std::shared_ptr<reconciler::Reconciler> r_;
};

// A data directory that gives its group or others any access lets them
// open the files in it by name (searching it is enough), the history's
// secrets among them. One made so by the user or by an earlier version is
// left as it is and said once, at construction.
void warn_if_shared(const std::filesystem::path& data_dir) {
  struct stat st {};
  // A failed stat ends the check silently, since the warning is only advice and must not stop
  // construction. Mode 0755 leaves 0055 under the group and other mask and warns; 0700 leaves 0
  // and returns.
  if (::stat(data_dir.c_str(), &st) != 0 || (st.st_mode & (S_IRWXG | S_IRWXO)) == 0) return;
  // st_mode also carries the file type: a directory's 040755 masked with 07777 gives 0755, which
  // is what the message prints.
  const unsigned mode = st.st_mode & 07777;
  log::warn(kLifecycleTarget,
            fmt::format("Data directory '{}' is open to other users (mode {:04o}): the manifest history and the "
                        "instance markers in it hold the services' environments and overrides; "
                        "`chmod 700 '{}'` makes it private",
                        data_dir.native(), mode, data_dir.native()));
}

}  // namespace

// After the data directory was emptied: the instance markers' directory
// again (discovery cannot list a missing one, so no pass and no stop would
// work), and the markers' cached listing read afresh, now empty.
boost::asio::awaitable<Result<void>> Orchestrator::Shared::renew_data_dir(std::filesystem::path data_dir) {
  // The instance store's own layout: data_dir/"services"/name.
  auto make = [dir = data_dir / "services"]() -> Result<void> {
    // The error code keeps a file system failure in the Result instead of an exception crossing
    // the blocking pool.
    std::error_code ec;
    if (!create_private_directories(dir, ec)) {
      return ZorvaneError::file_system(dir, "Failed to create services directory: " + ec.message());
    }
    return ok();
  };
  Result<void> made = co_await runtime::run_blocking(make);
  if (!made) co_return made;
  // This must come after the directory exists. The listing itself is dropped; only its failure
  // matters, and it is passed on as the outcome of the renewal.
  Result<reconciler::MarkerListing> listed = co_await reconciler->store()->list_markers(false);
  if (!listed) co_return std::move(listed).error();
  co_return ok();
}

std::string lan_ip_or_loopback(platform::System& system, bool* found) {
  std::optional<std::string> ip = platform::get_lan_ip(system);
  if (found != nullptr) *found = ip.has_value();
  return ip ? std::move(*ip) : std::string("127.0.0.1");
}

// Keeps the last address and asks the system again only when the network watch reports a change.
// The lock is held through the reading, so concurrent callers wait and then share one result.
std::string LanReading::read(platform::System& system, bool& found) {
  std::lock_guard lock(mu_);
  if (!watching_) {
    // Set before the outcome is known, so the watch is asked for once only. If none is given,
    // watch_ stays empty and each call below reads the address anew.
    watching_ = true;
    watch_ = system.watch_network();
  }
  // The order of the tests matters: changed() is reached only with a watch and an earlier reading.
  // The first call therefore reads the address without consulting the watch.
  if (!watch_ || !last_ || watch_->changed()) {
    bool now_found = false;
    std::string address = lan_ip_or_loopback(system, &now_found);
    // The fallback is kept too, with its false flag, so a machine without a LAN address is not
    // asked again until the watch reports a change.
    last_.emplace(std::move(address), now_found);
  }
  found = last_->second;
  return last_->first;
}

// The parameters end in _in so that store and reconciler in the initializers and hooks name the
// members, not the moved-from arguments. The hooks capture this, so the record must stay where it
// was constructed and must not be copied or moved.
Orchestrator::Shared::Shared(boost::asio::any_io_executor executor_in, platform::System* system_in,
                             std::unique_ptr<DataDirLock> data_lock_in, std::shared_ptr<HistoryStore> store_in,
                             std::shared_ptr<reconciler::Reconciler> reconciler_in, ManifestOps ops_in,
                             const OrchestratorConfig& config, std::chrono::nanoseconds stop_wait)
    : data_lock(std::move(data_lock_in)),
      executor(std::move(executor_in)),
      system(system_in),
      store(std::move(store_in)),
      reconciler(std::move(reconciler_in)),
      ops(std::move(ops_in)),
      // The maintenance lives inside this record, so the hooks' pointer
      // stays valid as long as the maintenance does.
      maintenance(config.data_dir, config.cache_dir, store, lifecycle, [this] { return is_running(); },
                  Maintenance::Hooks{
                      .forget_manifest = [this] { return reconciler->clear_manifest(); },
                      .after_data_reset = [this, data_dir = config.data_dir] { return renew_data_dir(data_dir); },
                      .kept_data_entry = DataDirLock::kFileName,
                      .lock_data_dir = [this] { return data_lock->renew(); },
                      .running_services = [this] { return reconciler->controller()->running_services(); },
                  }),
      started_at(utc_now()),
      loop_stop_wait(stop_wait) {}

boost::asio::awaitable<bool> Orchestrator::Shared::is_running() {
  // The inner block releases the slot's lock before the reconciler is awaited, so nobody waiting
  // for the slot is held up by that call. Without a guard the slot counts as empty and the
  // reconciler alone decides.
  bool held = false;
  {
    auto guard = co_await refresh_task.mu.lock();
    held = guard && refresh_task.task.has_value();
  }
  bool reconciling = co_await reconciler->is_running();
  co_return held || reconciling;
}

platform::System& Orchestrator::Shared::system_ref() const {
  return system != nullptr ? *system : platform::default_system();
}

Orchestrator::Orchestrator(OrchestratorConfig config, Platform platform, std::shared_ptr<const TransientSecret> secret,
                           std::shared_ptr<Shared> shared, runtime::CancelToken token)
    : config_(std::move(config)),
      platform_(std::move(platform)),
      secret_(std::move(secret)),
      shared_(std::move(shared)),
      token_(std::move(token)) {}

Orchestrator::~Orchestrator() = default;

boost::asio::awaitable<Result<std::shared_ptr<Orchestrator>>> Orchestrator::with_config(
    OrchestratorConfig config, boost::asio::any_io_executor executor, OrchestratorOptions options) {
  Platform platform = Platform::detect();
  reconciler::ReconcilerConfig reconciler_config = config.reconciler_config();
  // First of all: a second orchestrator on this directory stops here, before
  // it opens the history (whose write transaction would wait behind the
  // holder's) or the reconciler reads a marker.
  auto lock_dir = [dir = config.data_dir] {
    // The warning follows a successful lock only, so an orchestrator that is refused the directory
    // reports just the refusal. Both steps touch the disk and therefore run together on the
    // blocking pool.
    Result<std::unique_ptr<DataDirLock>> locked = DataDirLock::acquire(dir);
    if (locked) warn_if_shared(dir);
    return locked;
  };
  Result<std::unique_ptr<DataDirLock>> data_lock = co_await runtime::run_blocking(lock_dir);
  if (!data_lock) co_return std::move(data_lock).error();
  auto open_store = [dir = config.data_dir] { return HistoryStore::with_config(dir); };
  Result<std::shared_ptr<HistoryStore>> store = co_await runtime::run_blocking(open_store);
  if (!store) co_return std::move(store).error();
  // The executor is copied here because the Shared record needs it as well. Returning early from
  // this point also destroys the local lock and store.
  Result<std::shared_ptr<reconciler::Reconciler>> rec = co_await reconciler::Reconciler::with_config(
      std::move(reconciler_config), executor, options.reconciler_limits, std::move(options.reconciler_overrides));
  if (!rec) co_return std::move(rec).error();
  // One secret serves both the pipelines and the orchestrator record; two generated separately
  // would differ.
  auto secret = std::make_shared<const TransientSecret>(TransientSecret::generate());

  PipelineSources sources;
  sources.platform = platform;
  sources.secret = secret;
  sources.data_dir = config.data_dir;
  sources.cache_dir = config.cache_dir;
  // A copy of the pointer, as the store is moved into the Shared record further down. The
  // adapter's copy of the reconciler must likewise be taken before that move.
  sources.store = store.value();
  sources.system = options.system;
  ManifestOps ops(std::move(sources), std::make_shared<ReconcilerAdapter>(rec.value()));
  auto shared = std::make_shared<Shared>(executor, options.system, std::move(data_lock).value(),
                                         std::move(store).value(), std::move(rec).value(), std::move(ops), config,
                                         options.loop_stop_wait);
  // config is given up only here, after the Shared constructor has read its directories from it.
  co_return std::make_shared<Orchestrator>(std::move(config), std::move(platform), std::move(secret),
                                           std::move(shared), runtime::CancelToken{});
}

boost::asio::awaitable<Result<std::shared_ptr<Orchestrator>>> Orchestrator::create(
    boost::asio::any_io_executor executor) {
  Result<std::shared_ptr<Orchestrator>> made = co_await with_config(OrchestratorConfig::defaults(), std::move(executor));
  co_return made;
}

// loop_token() reads the token under its mutex, which a direct use of token_ would not. The clone
// then has a token slot of its own: cancelling reaches both records, but a new token put in one is
// not seen in the other.
std::shared_ptr<Orchestrator> Orchestrator::clone_for_task() const {
  // The secret is immutable: sharing it is the same as copying it.
  return std::make_shared<Orchestrator>(config_, platform_, secret_, shared_, loop_token());
}

// The reference points into the shared record; a caller that may outlive the orchestrator must
// copy the pointer.
const std::shared_ptr<HistoryStore>& Orchestrator::store() const { return shared_->store; }
const std::shared_ptr<reconciler::Reconciler>& Orchestrator::reconciler() const { return shared_->reconciler; }
Timestamp Orchestrator::started_at() const { return shared_->started_at; }

runtime::CancelToken Orchestrator::loop_token() const {
  std::lock_guard lock(token_mu_);
  return token_;
}

std::optional<Timestamp> Orchestrator::last_manifest_refresh_at() const { return shared_->ops.last_manifest_refresh_at(); }

boost::asio::awaitable<std::optional<std::string>> Orchestrator::last_lan_ip() const {
  auto guard = co_await shared_->last_lan_ip.mu.lock();
  // No guard gives the same answer as no address recorded, so callers cannot tell the two apart.
  if (!guard) co_return std::nullopt;
  co_return shared_->last_lan_ip.value;
}

boost::asio::awaitable<std::uint32_t> Orchestrator::refresh_failures() const {
  auto guard = co_await shared_->refresh_failures.mu.lock();
  // Zero here can mean that the lock was not obtained, not only that no refresh failed.
  if (!guard) co_return 0;
  co_return shared_->refresh_failures.value;
}

boost::asio::awaitable<bool> Orchestrator::is_running() {
  bool running = co_await shared_->is_running();
  co_return running;
}

// Leaves the refresh slot out, so it can be false while is_running() is true, as when the slot
// still holds a task but the reconciler has ended.
bool Orchestrator::reconciler_running() const { return shared_->reconciler->running_now(); }

// --- Manifests ----------------------------------------------------------------

boost::asio::awaitable<Result<AppliedManifest>> Orchestrator::apply_manifest(Manifest manifest) {
  Result<AppliedManifest> r = co_await shared_->ops.apply(std::move(manifest));
  co_return r;
}

// The path is taken by value so that it lives in the coroutine's frame; a reference could dangle
// once the call suspends.
boost::asio::awaitable<Result<Manifest>> Orchestrator::apply_manifest_from_file(std::string path) {
  Result<Manifest> r = co_await shared_->ops.apply_from_file(std::move(path));
  co_return r;
}

boost::asio::awaitable<Result<Manifest>> Orchestrator::apply_manifest_from_url(std::string url) {
  Result<Manifest> r = co_await shared_->ops.apply_from_url(std::move(url));
  co_return r;
}

boost::asio::awaitable<Result<Manifest>> Orchestrator::refresh_manifest() {
  Result<Manifest> r = co_await shared_->ops.refresh_manifest();
  co_return r;
}

boost::asio::awaitable<Result<std::vector<Manifest>>> Orchestrator::list_manifests() {
  Result<std::vector<Manifest>> r = co_await shared_->ops.list_manifests();
  co_return r;
}

boost::asio::awaitable<Result<std::optional<Manifest>>> Orchestrator::get_latest_manifest() {
  Result<std::optional<Manifest>> r = co_await shared_->store->get_latest_manifest();
  co_return r;
}

// Can be empty while get_latest_manifest() finds one: construction opens the store but hands the
// reconciler no manifest.
boost::asio::awaitable<std::optional<Manifest>> Orchestrator::get_active_manifest() {
  std::optional<Manifest> m = co_await shared_->reconciler->get_manifest();
  co_return m;
}

// Runs on the calling thread, so a coroutine should call it through the blocking pool rather than
// stall its executor.
ManifestPipeline Orchestrator::create_pipeline() const { return shared_->ops.create_pipeline_blocking(); }

// --- Overrides ----------------------------------------------------------------

boost::asio::awaitable<Result<std::optional<ServiceOverrides>>> Orchestrator::get_service_overrides() {
  Result<std::optional<ServiceOverrides>> r = co_await shared_->store->get_service_overrides();
  co_return r;
}

boost::asio::awaitable<Result<void>> Orchestrator::set_service_overrides(ServiceOverrides overrides) {
  // The namespace is needed: the bare name would find this member function, which does not take
  // the manifest operations as an argument.
  Result<void> r = co_await orchestrator::set_service_overrides(shared_->ops, std::move(overrides));
  co_return r;
}

boost::asio::awaitable<Result<void>> Orchestrator::clear_service_overrides() {
  Result<void> r = co_await orchestrator::clear_service_overrides(shared_->ops);
  co_return r;
}

// --- Maintenance ----------------------------------------------------------------

boost::asio::awaitable<Result<void>> Orchestrator::reset_database() {
  // Whether the orchestrator runs is asked through the callback given to the maintenance at
  // construction, so a filled refresh slot counts as well as a running reconciler.
  Result<void> r = co_await shared_->maintenance.reset_database();
  co_return r;
}

boost::asio::awaitable<Result<void>> Orchestrator::reset_cache() {
  Result<void> r = co_await shared_->maintenance.reset_cache();
  co_return r;
}

boost::asio::awaitable<Result<void>> Orchestrator::reset_data() {
  // The work returns to the Shared record through its hooks, where renew_data_dir() makes the
  // services directory again; a failure there is a failed Result, not an exception.
  Result<void> r = co_await shared_->maintenance.reset_data();
  co_return r;
}

}  // namespace zorvane::orchestrator
