// The log targets of the orchestrator, declared once here for every file of
// the room: its life (start, loops, stop), its manifest operations and
// pipeline, and its history store each log under a target of their own.
#pragma once

#include <string_view>

namespace zorvane::orchestrator {

// Start, the loops, stop.
inline constexpr std::string_view kLifecycleTarget = "zorvane::orchestrator::lifecycle";
// Recording and refreshing manifests; the input pipeline's fallbacks.
inline constexpr std::string_view kManifestTarget = "zorvane::orchestrator::manifest";
// The history store.
inline constexpr std::string_view kStoreTarget = "zorvane::orchestrator::store";

}  // namespace zorvane::orchestrator
