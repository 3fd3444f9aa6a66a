#include "support/orchestrator_harness.h"

#include <fmt/format.h>

namespace zorvane::testing {

orchestrator::OrchestratorConfig orchestrator_config(const TempDir& dir) {
  orchestrator::OrchestratorConfig config;
  config.data_dir = dir / "data";
  config.cache_dir = dir / "cache";
  config.reconcile_interval = "1s";
  config.manifest_refresh_interval = "1s";
  config.ip_check_interval = "1s";
  return config;
}

std::string echo_manifest_json(const std::string& version, const std::map<std::string, std::uint16_t>& ports,
                               const std::string& archive_url) {
  std::string services;
  for (const auto& [name, port] : ports) {
    if (!services.empty()) services += ",";
    services += fmt::format(
        R"("{0}":{{"label":"{0}","source":"{1}","type":"binary","binary":"bin/server","port":{2},)"
        R"("args":["{2}"],"shutdown_timeout":"2s","health_check":{{"delay":"1h"}}}})",
        name, archive_url, port);
  }
  return fmt::format(R"({{"version":"{}","services":{{{}}}}})", version, services);
}

}  // namespace zorvane::testing
