// The values templates in a manifest's services may use, and the context the
// template engine renders each service's texts with.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>

#include "zorvane/manifest/manifest.h"

namespace zorvane::manifest {

// Values of the host, built by the orchestrator core each time a manifest is
// applied.
struct HostVars {
  std::string platform;          // operating-system part of the host platform: "darwin"
  std::string arch;              // architecture part: "arm64"
  std::string lan_ip;            // "127.0.0.1" when no LAN address is found
  std::string home_dir;          // "/tmp" when no usable home directory is known
  std::string transient_secret;  // version-4 UUID made once per process, never stored
};

// Values of the orchestrator, built together with HostVars.
struct OrchestratorVars {
  std::string version;  // the orchestrator's version, "0.1.0"
  std::filesystem::path data_dir;
  std::filesystem::path cache_dir;
};

// Everything Manifest::render_with offers templates apart from the
// per-service values.
struct ManifestVars {
  HostVars host;
  OrchestratorVars orchestrator;
  std::string manifest_version;
};

// The thirteen template variables for one service, members ordered by name:
// HostPlatform, HostArch, HostLanIp, HostHomeDir, HostTransientSecret,
// OrchestratorVersion, OrchestratorDataDir, OrchestratorCacheDir,
// ManifestVersion, ServiceName, ServicePort (a number: the port, 0 for a
// binary service without one), ServiceDataDir and ServiceCacheDir (the data
// and cache directories joined with "services" and the service's name).
// Paths become text with invalid UTF-8 replaced by U+FFFD.
nlohmann::json template_context(const ManifestVars& vars, const Service& service);

}  // namespace zorvane::manifest
