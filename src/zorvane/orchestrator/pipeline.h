// The manifest pipeline: what every application of a manifest runs through.
// One input gives two manifests: the resolved one (platform variants applied
// for the host; no overrides, no templates rendered), which the history
// keeps, and the processed one (the resolved one with the stored overrides
// merged in and every template rendered), which becomes active. Keeping the
// unrendered form lets a stored manifest be applied again later with the
// values of that moment (a new LAN address, new overrides).
//
// A pipeline is built anew for every application (create_pipeline_blocking)
// and dropped after it. Log target "zorvane::orchestrator::manifest".
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "zorvane/manifest/manifest.h"
#include "zorvane/manifest/platform.h"
#include "zorvane/manifest/render.h"
#include "zorvane/manifest/service_overrides.h"
#include "zorvane/result.h"

namespace zorvane::platform {
class System;
}

namespace zorvane::orchestrator {

using manifest::HostVars;
using manifest::Manifest;
using manifest::OrchestratorVars;
using manifest::Platform;
using manifest::ServiceOverrides;

class HistoryStore;
class TransientSecret;

inline constexpr const char* kOrchestratorVersion = "0.1.0";

struct ProcessedManifests {
  Manifest resolved;   // for the history
  Manifest processed;  // for the reconciler
};

struct ManifestPipeline {
  Platform platform;
  HostVars host_vars;
  OrchestratorVars orchestrator_vars;
  std::optional<ServiceOverrides> service_overrides;

  // Resolve a copy for `platform`, copy it again, merge the overrides into
  // the second copy when there are any, render it. The input is not changed
  // and keeps its applied_at in both results. Any step's error unchanged.
  Result<ProcessedManifests> process(const Manifest& manifest) const;
};

// What a pipeline is built from: the orchestrator's own values.
struct PipelineSources {
  Platform platform;
  std::shared_ptr<const TransientSecret> secret;
  std::filesystem::path data_dir;
  std::filesystem::path cache_dir;
  std::shared_ptr<HistoryStore> store;
  platform::System* system = nullptr;  // the process-wide one when null
};

// Reads the LAN address (WARN "Failed to detect LAN IP, using 127.0.0.1 as
// fallback" and 127.0.0.1 when none), the home directory (WARN "Failed to
// detect home directory, using /tmp as fallback" and /tmp when none is known
// or it is not UTF-8) and the stored overrides (a failed read counts as none,
// without a log). Never fails. Blocking (the store and the system tables).
ManifestPipeline create_pipeline_blocking(const PipelineSources& sources);

}  // namespace zorvane::orchestrator
