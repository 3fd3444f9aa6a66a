// The reconciler's settings, their duration accessors and the check that runs
// when the reconciler is built.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "zorvane/result.h"

namespace zorvane::reconciler {

// No defaults of its own: the orchestrator fills every field.
struct ReconcilerConfig {
  std::string reconcile_interval;  // a duration text
  std::filesystem::path data_dir;
  std::filesystem::path cache_dir;
  std::size_t max_parallel_downloads = 0;
  std::string forced_shutdown_timeout;  // a duration text

  // The durations of the two texts; no fallback here: on failure `error`
  // (when given) receives the parser's description, unchanged.
  std::optional<std::chrono::nanoseconds> reconcile_interval_duration(std::string* error = nullptr) const;
  std::optional<std::chrono::nanoseconds> forced_shutdown_timeout_duration(std::string* error = nullptr) const;

  // In order: both durations parse, max_parallel_downloads is not 0, the data
  // and cache directories exist (created with their parents when missing)
  // and each takes a probe file ".zorvane_test" that is written and removed
  // again. The first failure is returned. Blocking (file work).
  Result<void> validate() const;

  // ReconcilerConfig { reconcile_interval: "5s", data_dir: "/d", cache_dir:
  // "/c", max_parallel_downloads: 3, forced_shutdown_timeout: "30s" }
  std::string debug_string() const;

  bool operator==(const ReconcilerConfig&) const = default;
};

}  // namespace zorvane::reconciler
