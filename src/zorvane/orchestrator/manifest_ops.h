// The operations through which a manifest becomes active: set from a
// manifest, a file or a URL, the reload from the recorded source, the
// application again of the newest record, and the history listing. Each
// builds a pipeline, stores the resolved manifest in the history (replacing
// the record of the same version, newest 10 kept) and hands the processed
// one to the reconciler, returning the resolved manifest with the input's
// applied_at (an application of a manifest also says whether the history
// held its version before).
//
// A new manifest is recorded first and handed over only once its record is
// committed, so an answer tells the truth either way: a refusal (the
// pipeline, or a history that cannot be written: a full disk, a database
// another process holds locked) leaves the active manifest and the history
// as they were; a success is what a restart restores. The clean-up of old
// records after the insert is not part of that: when it fails the manifest
// still runs, with a WARN "Manifest {version} recorded, but older history
// records were not removed: {e}" (the next clean-up removes them).
//
// The application again of the newest record (at start, after a LAN address
// change, after an override change) is the other way round: the record is
// there already, only its applied_at is renewed, so the hand-over comes first
// and a failed renewal is a WARN "Manifest {version} applied again, but its
// history record was not renewed: {e}", not a failure.
//
// A value type: copies (one per background loop, one for the control API)
// share the store, the reconciler link and the time of the last refresh.
// Nothing is serialised here: two applications at once may leave the active
// manifest from one and the newest record from the other, which the next
// application brings together. The store calls, the pipeline (store, system
// tables, rendering) and the file read run on the blocking pool; the HTTP
// fetch is asynchronous. The operations log no failure of their own; the
// caller reports it. Log target "zorvane::orchestrator::manifest".
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "zorvane/manifest/manifest.h"
#include "zorvane/orchestrator/history_store.h"
#include "zorvane/orchestrator/pipeline.h"
#include "zorvane/orchestrator/reconciler_link.h"
#include "zorvane/result.h"
#include "zorvane/utils/timestamp.h"

namespace zorvane::orchestrator {

using manifest::Manifest;

// A manifest applied: the resolved manifest, and whether its version is new
// to the history (no record of it was stored before; one that the clean-up
// removed counts as none).
struct AppliedManifest {
  Manifest resolved;
  bool new_version = false;
};

class HistoryStore;

class ManifestOps {
 public:
  ManifestOps(PipelineSources sources, std::shared_ptr<ReconcilerLink> reconciler);

  // Pipeline, history record, hand-over. A failure of the pipeline or of the
  // record's insert is returned and changes nothing.
  boost::asio::awaitable<Result<AppliedManifest>> apply(Manifest manifest);
  // The newest stored manifest applied again: pipeline, hand-over, renewal of
  // its record. Only a pipeline failure is returned (and changes nothing).
  boost::asio::awaitable<Result<Manifest>> reapply_stored(Manifest manifest);
  // reapply_stored whose hand-over does not wait for a running pass (the
  // reconciler sets it when the pass ends): for the LAN address watch, which
  // must go on watching meanwhile.
  boost::asio::awaitable<Result<Manifest>> reapply_stored_soon(Manifest manifest);
  // Manifest::load_file (FileSystem "Failed to read manifest file: {}", parse
  // errors unchanged; source = the path), then apply.
  boost::asio::awaitable<Result<Manifest>> apply_from_file(std::string path);
  // Manifest::from_url_with_timeout with 3 s for the whole request (Config
  // "URL must start with http:// or https://" for a text that is not an HTTP
  // source; the downloader's Network errors), then apply.
  boost::asio::awaitable<Result<Manifest>> apply_from_url(std::string url);
  // Stamps last_manifest_refresh_at first (also when it then fails), then
  // loads the newest stored manifest again from its recorded source: Config
  // "No manifest currently loaded" when nothing is stored, "Cannot refresh
  // manifest: no source URL available" when it has no source (each with a
  // DEBUG line), else DEBUG "Refreshing manifest from URL: {}" or "...from
  // file: {}" and the matching loader.
  boost::asio::awaitable<Result<Manifest>> refresh_manifest();
  // The history, newest first, only records with an applied_at.
  boost::asio::awaitable<Result<std::vector<Manifest>>> list_manifests();

  // A pipeline with the values of this moment. Blocking (see pipeline.h).
  ManifestPipeline create_pipeline_blocking() const { return orchestrator::create_pipeline_blocking(sources_); }

  std::optional<Timestamp> last_manifest_refresh_at() const;
  const std::shared_ptr<HistoryStore>& store() const { return sources_.store; }
  const std::shared_ptr<ReconcilerLink>& reconciler() const { return reconciler_; }

 private:
  // The pipeline on the blocking pool.
  boost::asio::awaitable<Result<ProcessedManifests>> process(Manifest manifest) const;
  // Insert, then clean-up (a failed clean-up only logged); what the insert
  // found under the version.
  boost::asio::awaitable<Result<ManifestRecord>> record(const Manifest& resolved) const;
  // Pipeline, hand-over (waiting for a running pass or not), renewal.
  boost::asio::awaitable<Result<Manifest>> reapply(Manifest manifest, bool wait_for_pass);

  struct RefreshStamp {
    mutable std::mutex mu;
    std::optional<Timestamp> at;
  };

  PipelineSources sources_;
  std::shared_ptr<ReconcilerLink> reconciler_;
  std::shared_ptr<RefreshStamp> refreshed_ = std::make_shared<RefreshStamp>();
};

}  // namespace zorvane::orchestrator
