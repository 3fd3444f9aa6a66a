// Process-table rows for tests that set up a fake system.
#pragma once

#include <cstdint>
#include <optional>

#include "zorvane/platform/process_table.h"
#include "zorvane/utils/timestamp.h"

namespace zorvane::testing {

// A sleeping child of init that leads a process group of its own (pgid ==
// pid), started at `started` when given.
platform::ProcessEntry group_leader(uint32_t pid, std::optional<Timestamp> started = std::nullopt);

}  // namespace zorvane::testing
