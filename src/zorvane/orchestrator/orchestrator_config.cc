/*
 * Supplies the two directories that the struct's own initializers leave empty, and turns the
 * settings into what their users take. The interval texts stay strings until a caller asks for a
 * duration, so a malformed one surfaces at that call and not when the config is built. The
 * reconciler gets its interval and its shutdown timeout still as text, unparsed.
 */
#include "zorvane/orchestrator/orchestrator_config.h"

#include "zorvane/platform/system.h"
#include "zorvane/utils/duration.h"

namespace zorvane::orchestrator {
namespace fs = std::filesystem;

namespace {

Result<std::chrono::nanoseconds> parse_interval(const std::string& text) {
  std::string error;
  // On failure the parser leaves its reason in error, which becomes the Config error's message
  // unchanged.
  auto parsed = parse_duration(text, &error);
  if (!parsed) return ZorvaneError::config(error);
  return *parsed;
}

}  // namespace

fs::path default_data_dir(platform::System& system) {
  if (auto dir = system.data_dir(kAppName)) return *dir;
  return fs::path(".") / "data";
}

fs::path default_cache_dir(platform::System& system) {
  if (auto dir = system.cache_dir(kAppName)) return *dir;
  return fs::path(".") / "cache";
}

OrchestratorConfig OrchestratorConfig::defaults() { return defaults(platform::default_system()); }

OrchestratorConfig OrchestratorConfig::defaults(platform::System& system) {
  OrchestratorConfig config;
  config.data_dir = default_data_dir(system);
  config.cache_dir = default_cache_dir(system);
  return config;
}

Result<std::chrono::nanoseconds> OrchestratorConfig::manifest_refresh_interval_duration() const {
  return parse_interval(manifest_refresh_interval);
}

Result<std::chrono::nanoseconds> OrchestratorConfig::ip_check_interval_duration() const {
  return parse_interval(ip_check_interval);
}

reconciler::ReconcilerConfig OrchestratorConfig::reconciler_config() const {
  reconciler::ReconcilerConfig rc;
  rc.reconcile_interval = reconcile_interval;
  rc.data_dir = data_dir;
  rc.cache_dir = cache_dir;
  // The field is 64 bits wide everywhere; where size_t is narrower this cast drops the high bits.
  rc.max_parallel_downloads = static_cast<std::size_t>(max_parallel_downloads);
  rc.forced_shutdown_timeout = forced_shutdown_timeout;
  return rc;
}

}  // namespace zorvane::orchestrator
