// The operations through which a manifest becomes active: set from a
// manifest, a file or a URL, the reload from the recorded source, and the
// history listing. Each application builds a pipeline, hands the processed
// manifest to the reconciler and then stores the resolved one in the history
// (replacing the record of the same version, newest 10 kept), returning the
// resolved manifest with the input's applied_at.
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
#include "zorvane/orchestrator/pipeline.h"
#include "zorvane/orchestrator/reconciler_link.h"
#include "zorvane/result.h"
#include "zorvane/utils/timestamp.h"

namespace zorvane::orchestrator {

class Store;

class ManifestOps {
 public:
  ManifestOps(PipelineSources sources, std::shared_ptr<ReconcilerLink> reconciler);

  // Pipeline, hand-over, history record. A pipeline failure changes nothing;
  // a failed store call is returned although the reconciler already has the
  // new manifest.
  boost::asio::awaitable<Result<Manifest>> set_manifest(Manifest manifest);
  // set_manifest whose hand-over does not wait for a running pass (the
  // reconciler sets it when the pass ends): for the LAN address watch, which
  // must go on watching meanwhile.
  boost::asio::awaitable<Result<Manifest>> set_manifest_soon(Manifest manifest);
  // Manifest::load_file (FileSystem "Failed to read manifest file: {}", parse
  // errors unchanged; source = the path), then set_manifest.
  boost::asio::awaitable<Result<Manifest>> set_manifest_from_file(std::string path);
  // Manifest::from_url_with_timeout with 3 s for the whole request (Config
  // "URL must start with http:// or https://" for a text that is not an HTTP
  // source; the downloader's Network errors), then set_manifest.
  boost::asio::awaitable<Result<Manifest>> set_manifest_from_url(std::string url);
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
  const std::shared_ptr<Store>& store() const { return sources_.store; }
  const std::shared_ptr<ReconcilerLink>& reconciler() const { return reconciler_; }

 private:
  // Pipeline, hand-over (waiting for a running pass or not), history record.
  boost::asio::awaitable<Result<Manifest>> apply(Manifest manifest, bool wait_for_pass);

  struct RefreshStamp {
    mutable std::mutex mu;
    std::optional<Timestamp> at;
  };

  PipelineSources sources_;
  std::shared_ptr<ReconcilerLink> reconciler_;
  std::shared_ptr<RefreshStamp> refreshed_ = std::make_shared<RefreshStamp>();
};

}  // namespace zorvane::orchestrator
