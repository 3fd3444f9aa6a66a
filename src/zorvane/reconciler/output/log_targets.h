// The log target of a service's output road (its pipes, their copiers and
// the rotating logs): the controller's text, which these events carried
// before the road had a room of its own, so that filters on it keep
// matching them. Declared once here for every file of the room.
#pragma once

#include <string_view>

namespace zorvane::reconciler {

inline constexpr std::string_view kOutputTarget = "zorvane::reconciler::controller";

}  // namespace zorvane::reconciler
