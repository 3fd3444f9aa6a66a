// Orchestrators for tests: settings over a temporary directory with every
// loop at one second, and manifests of the echo server fixture.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "support/temp_dir.h"
#include "zorvane/orchestrator/config.h"

namespace zorvane::testing {

// data_dir and cache_dir under `dir`; reconcile, refresh and LAN watch every
// "1s"; the rest default.
orchestrator::OrchestratorConfig orchestrator_config(const TempDir& dir);

// A manifest document (JSON) of binary services running the echo server of
// tests/fixtures/controller/echo-service.tar.gz, fetched from `archive_url`,
// each listening on its port (given as its first argument), checks far off.
std::string echo_manifest_json(const std::string& version, const std::map<std::string, std::uint16_t>& ports,
                               const std::string& archive_url);

}  // namespace zorvane::testing
