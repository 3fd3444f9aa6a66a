// The log target of the service controller: every event of the room (start,
// stop, launch, termination, exits, the source cache) carries it, declared
// once here for every file of the room. The output road below it logs under
// the same text (reconciler/output/log_targets.h).
#pragma once

#include <string_view>

namespace zorvane::reconciler {

inline constexpr std::string_view kControllerTarget = "zorvane::reconciler::controller";

}  // namespace zorvane::reconciler
