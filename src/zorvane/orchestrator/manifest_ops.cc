/*
 * Turns a manifest into the active one by running it through the pipeline, recording the resolved
 * form in the history and handing the processed form to the reconciler. Loading from a file or a
 * URL ends in apply, and a refresh looks up the newest record's source and picks one of these two
 * loaders. apply records before it hands over, while reapply hands over first, so a failed record
 * stops the one and is only logged by the other. Work that blocks is sent to the pool, and each
 * step is awaited before the next begins.
 */
#include "zorvane/orchestrator/manifest_ops.h"

#include <fmt/format.h>

#include "zorvane/log/log.h"
#include "zorvane/orchestrator/log_targets.h"
#include "zorvane/runtime/run_blocking.h"
#include "zorvane/text.h"

namespace zorvane::orchestrator {
using manifest::is_http_source;
using manifest::Manifest;

ManifestOps::ManifestOps(PipelineSources sources, std::shared_ptr<ReconcilerLink> reconciler)
    : sources_(std::move(sources)), reconciler_(std::move(reconciler)) {}

boost::asio::awaitable<Result<ProcessedManifests>> ManifestOps::process(Manifest manifest) const {
  // Building the pipeline reads the store and the system; rendering a few
  // hundred services is work too: both on the pool, in one job.
  auto run = [sources = sources_, manifest = std::move(manifest)]() -> Result<ProcessedManifests> {
    return orchestrator::create_pipeline_blocking(sources).process(manifest);
  };
  Result<ProcessedManifests> processed = co_await runtime::run_blocking(run);
  co_return processed;
}

// Takes a reference that has to stay valid across two suspensions. Both callers pass a member of a
// local in their own coroutine frame, which lives until this call is done.
boost::asio::awaitable<Result<ManifestRecord>> ManifestOps::record(const Manifest& resolved) const {
  Result<ManifestRecord> inserted = co_await sources_.store->insert_manifest(resolved);
  // A failed insert ends here, before the clean-up, so no older record is removed for a manifest
  // that was not stored.
  if (!inserted) co_return inserted;
  Result<void> cleaned = co_await sources_.store->cleanup_old_manifests();
  if (!cleaned) {
    log::warn(kManifestTarget, fmt::format("Manifest {} recorded, but older history records were not removed: {}",
                                   resolved.version, cleaned.error().to_string()));
  }
  co_return inserted;
}

boost::asio::awaitable<Result<AppliedManifest>> ManifestOps::apply(Manifest manifest) {
  Result<ProcessedManifests> processed = co_await process(std::move(manifest));
  // Neither the store's history nor the reconciler has been written to at this point, which is why
  // a pipeline failure changes nothing.
  if (!processed) co_return std::move(processed).error();
  ProcessedManifests out = std::move(processed).value();
  // Recorded first: a refusal below leaves the reconciler as it was.
  Result<ManifestRecord> recorded = co_await record(out.resolved);
  if (!recorded) co_return std::move(recorded).error();
  // Moves only the processed half of out. The resolved half stays whole for the answer built next.
  co_await reconciler_->hand_over(std::move(out.processed));
  AppliedManifest applied{std::move(out.resolved), recorded.value() == ManifestRecord::Added};
  co_return applied;
}

boost::asio::awaitable<Result<Manifest>> ManifestOps::reapply_stored(Manifest manifest) {
  Result<Manifest> applied = co_await reapply(std::move(manifest), true);
  co_return applied;
}

boost::asio::awaitable<Result<Manifest>> ManifestOps::reapply_stored_soon(Manifest manifest) {
  Result<Manifest> applied = co_await reapply(std::move(manifest), false);
  co_return applied;
}

boost::asio::awaitable<Result<Manifest>> ManifestOps::reapply(Manifest manifest, bool wait_for_pass) {
  Result<ProcessedManifests> processed = co_await process(std::move(manifest));
  if (!processed) co_return std::move(processed).error();
  ProcessedManifests out = std::move(processed).value();
  if (wait_for_pass) {
    co_await reconciler_->hand_over(std::move(out.processed));
  } else {
    co_await reconciler_->hand_over_soon(std::move(out.processed));
  }
  // Comes after the hand-over, so its failure can no longer undo anything and the call still
  // succeeds. The resolved manifest is moved out only at the end because the record and the
  // warning both read it.
  Result<ManifestRecord> renewed = co_await record(out.resolved);
  if (!renewed) {
    log::warn(kManifestTarget, fmt::format("Manifest {} applied again, but its history record was not renewed: {}",
                                   out.resolved.version, renewed.error().to_string()));
  }
  co_return std::move(out.resolved);
}

boost::asio::awaitable<Result<Manifest>> ManifestOps::apply_from_file(std::string path) {
  auto load = [path = std::move(path)] { return Manifest::load_file(path); };
  Result<Manifest> loaded = co_await runtime::run_blocking(load);
  if (!loaded) co_return std::move(loaded).error();
  Result<AppliedManifest> applied = co_await apply(std::move(loaded).value());
  if (!applied) co_return std::move(applied).error();
  // Passes on the resolved manifest alone; whether the version was new is dropped here.
  co_return std::move(applied).value().resolved;
}

boost::asio::awaitable<Result<Manifest>> ManifestOps::apply_from_url(std::string url) {
  Result<Manifest> loaded = co_await Manifest::from_url_with_timeout(std::move(url), Manifest::kUrlTimeout);
  if (!loaded) co_return std::move(loaded).error();
  Result<AppliedManifest> applied = co_await apply(std::move(loaded).value());
  if (!applied) co_return std::move(applied).error();
  co_return std::move(applied).value().resolved;
}

boost::asio::awaitable<Result<Manifest>> ManifestOps::refresh_manifest() {
  {
    // The inner block releases the mutex before the first co_await. Held across a suspension, it
    // could be unlocked on another thread than the one that locked it, which std::mutex does not
    // allow.
    std::lock_guard lock(refreshed_->mu);
    refreshed_->at = utc_now();
  }
  // Only where the newest record came from: its services are loaded again
  // from there, not read from the history.
  Result<std::optional<ManifestHead>> latest = co_await sources_.store->get_latest_manifest_head();
  if (!latest) co_return std::move(latest).error();
  if (!latest.value()) {
    log::debug(kManifestTarget, "No manifest currently loaded");
    co_return ZorvaneError::config("No manifest currently loaded");
  }
  const std::optional<std::string> source = latest.value()->source;
  if (!source) {
    log::debug(kManifestTarget, "No manifest source tracked, cannot refresh");
    co_return ZorvaneError::config("Cannot refresh manifest: no source URL available");
  }
  if (is_http_source(*source)) {
    // The user information is cut from the logged text only; the request below gets the source as
    // it was recorded.
    log::debug(kManifestTarget, fmt::format("Refreshing manifest from URL: {}", url_without_userinfo(*source)));
    Result<Manifest> set = co_await apply_from_url(*source);
    co_return set;
  }
  log::debug(kManifestTarget, fmt::format("Refreshing manifest from file: {}", *source));
  Result<Manifest> set = co_await apply_from_file(*source);
  co_return set;
}

boost::asio::awaitable<Result<std::vector<Manifest>>> ManifestOps::list_manifests() {
  Result<std::vector<Manifest>> listed = co_await sources_.store->list_manifests();
  if (!listed) co_return std::move(listed).error();
  std::vector<Manifest> applied;
  // Moves the manifests out of the local result, which is not used again, and keeps the order the
  // store gave them in.
  for (Manifest& m : listed.value()) {
    if (m.applied_at) applied.push_back(std::move(m));
  }
  co_return applied;
}

std::optional<Timestamp> ManifestOps::last_manifest_refresh_at() const {
  // Copies of this object share the stamp, so a refresh through one of them may be writing it now.
  // The value is copied out under the lock.
  std::lock_guard lock(refreshed_->mu);
  return refreshed_->at;
}

}  // namespace zorvane::orchestrator
