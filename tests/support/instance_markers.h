// Instance markers for tests, as the controller writes them: a binary
// service's process or a static service's content, with the fields that
// discovery, the store and the controller's stop judge by.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "zorvane/reconciler/state/types.h"
#include "zorvane/utils/timestamp.h"

namespace zorvane::testing {

// Service `name` of type "binary", run as `pid` since `started` (also its
// creation time): runtime hash "h-NAME", executable
// "/cache/services/NAME/bin/NAME", environment MODE=prod, arguments
// "--port" and the port (or "none"), logs "/data/services/NAME/stdout.log"
// and "stderr.log".
reconciler::InstanceMarker binary_marker(const std::string& name, uint32_t pid, std::optional<uint16_t> port,
                                         Timestamp started);

// Service `name` of type "static", its content unpacked at `extracted` and
// served on `port` from root "/app" since `mounted` (also its creation time);
// runtime hash "h-NAME".
reconciler::InstanceMarker static_marker(const std::string& name, const std::filesystem::path& extracted,
                                         uint16_t port, Timestamp mounted);

}  // namespace zorvane::testing
