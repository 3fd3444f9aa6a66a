// The log target of instance discovery (recovery, verification, clean-up),
// declared once here for every file of the room.
#pragma once

#include <string_view>

namespace zorvane::reconciler {

inline constexpr std::string_view kDiscoveryTarget = "zorvane::reconciler::discovery";

}  // namespace zorvane::reconciler
