// The log target of the health checker and its probes, declared once here
// for every file of the room.
#pragma once

#include <string_view>

namespace zorvane::reconciler {

inline constexpr std::string_view kHealthTarget = "zorvane::reconciler::health";

}  // namespace zorvane::reconciler
