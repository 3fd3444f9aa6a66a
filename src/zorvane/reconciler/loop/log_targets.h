// The log target of the Reconciler (its decision, passes, loop, views and
// requests), declared once here for every file of the room.
#pragma once

#include <string_view>

namespace zorvane::reconciler {

inline constexpr std::string_view kReconcilerTarget = "zorvane::reconciler::reconciler";

}  // namespace zorvane::reconciler
