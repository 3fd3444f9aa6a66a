/*
 * Collects the host's values and the stored overrides into a pipeline, then runs a manifest
 * through it. The two halves treat failure differently: collecting falls back to a default and
 * goes on, while process stops at the first failing step and returns its error.
 */
#include "zorvane/orchestrator/pipeline.h"

#include "zorvane/log/log.h"
#include "zorvane/orchestrator/history_store.h"
#include "zorvane/orchestrator/log_targets.h"
#include "zorvane/orchestrator/transient_secret.h"
#include "zorvane/platform/lan_address.h"
#include "zorvane/platform/system.h"
#include "zorvane/text.h"

namespace zorvane::orchestrator {
using manifest::HostVars;
using manifest::Manifest;
using manifest::OrchestratorVars;

namespace {

std::string lan_ip_or_loopback(platform::System& system) {
  if (auto ip = platform::get_lan_ip(system)) return *ip;
  log::warn(kManifestTarget, "Failed to detect LAN IP, using 127.0.0.1 as fallback");
  return "127.0.0.1";
}

std::string home_or_tmp(platform::System& system) {
  auto home = system.home_dir();
  if (home && is_valid_utf8(home->native())) return home->native();
  log::warn(kManifestTarget, "Failed to detect home directory, using /tmp as fallback");
  return "/tmp";
}

}  // namespace

Result<ProcessedManifests> ManifestPipeline::process(const Manifest& manifest) const {
  ProcessedManifests out{manifest, {}};
  ZORVANE_TRY(out.resolved.resolve(platform));
  // The copy is taken between resolving and merging, so out.resolved keeps its templates and stays
  // free of overrides. Merging before rendering means that templates inside an override are
  // rendered too.
  out.processed = out.resolved;
  if (service_overrides) ZORVANE_TRY(out.processed.override_with(*service_overrides));
  ZORVANE_TRY(out.processed.render_with(host_vars, orchestrator_vars));
  return out;
}

ManifestPipeline create_pipeline_blocking(const PipelineSources& sources) {
  platform::System& system = sources.system != nullptr ? *sources.system : platform::default_system();
  ManifestPipeline pipeline;
  std::string lan_ip = lan_ip_or_loopback(system);
  std::string home = home_or_tmp(system);
  // The values go in by position, and swapping two strings would still compile. Without a secret
  // the last one is an empty string.
  pipeline.host_vars = HostVars{sources.platform.os, sources.platform.arch, std::move(lan_ip), std::move(home),
                                sources.secret ? sources.secret->reveal() : std::string()};
  pipeline.orchestrator_vars = OrchestratorVars{kOrchestratorVersion, sources.data_dir, sources.cache_dir};
  pipeline.platform = sources.platform;
  if (sources.store) {
    auto overrides = sources.store->get_service_overrides_blocking();
    if (overrides) pipeline.service_overrides = std::move(overrides).value();
  }
  return pipeline;
}

}  // namespace zorvane::orchestrator
