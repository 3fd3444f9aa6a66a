// The orchestrator's settings with their defaults. There is no configuration
// file, environment variable or command line of the orchestrator's own: the
// program builds these defaults and the library takes them as they are.
//
// The data and cache directories are the per-user directories of the
// application "zorvane" as the platform layer knows them (Linux: the XDG data
// and cache homes joined with "zorvane"; macOS: home/"Library/Application
// Support"/"zorvane" and home/"Library/Caches"/"zorvane"), or the relative
// "./data" and "./cache" when the platform knows no per-user directory; the
// relative forms are resolved against the current directory where used.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

#include "zorvane/reconciler/state/reconciler_config.h"
#include "zorvane/result.h"

namespace zorvane::platform {
class System;
}

namespace zorvane::orchestrator {

inline constexpr const char* kAppName = "zorvane";

// Each looks the directory up anew; never fail.
std::filesystem::path default_data_dir(platform::System& system);
std::filesystem::path default_cache_dir(platform::System& system);

struct OrchestratorConfig {
  std::filesystem::path data_dir;
  std::filesystem::path cache_dir;
  std::string reconcile_interval = "5s";
  std::string manifest_refresh_interval = "5m";
  std::string ip_check_interval = "5s";
  std::string forced_shutdown_timeout = "30s";
  std::uint64_t max_parallel_downloads = 3;

  // The defaults, the data directory looked up first, then the cache
  // directory; through the process-wide system unless one is given.
  static OrchestratorConfig defaults();
  static OrchestratorConfig defaults(platform::System& system);

  // The parsed interval texts; the parser's error as a Config error, no
  // fallback here (each user has its own).
  Result<std::chrono::nanoseconds> manifest_refresh_interval_duration() const;
  Result<std::chrono::nanoseconds> ip_check_interval_duration() const;

  // The reconciler's settings: copies of the five fields of the same names.
  reconciler::ReconcilerConfig reconciler_config() const;

  bool operator==(const OrchestratorConfig&) const = default;
};

}  // namespace zorvane::orchestrator
