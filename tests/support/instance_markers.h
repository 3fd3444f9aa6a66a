// Instance markers for discovery tests, as the controller writes them for a
// binary service: only the fields discovery judges by are filled.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "zorvane/reconciler/state/types.h"
#include "zorvane/utils/timestamp.h"

namespace zorvane::testing {

// Service `name` of type "binary", runtime hash "h", executable
// "/bin/NAME", run as `pid` since `started` (also its creation time).
reconciler::InstanceMarker binary_marker(const std::string& name, uint32_t pid, std::optional<uint16_t> port,
                                         Timestamp started);

}  // namespace zorvane::testing
