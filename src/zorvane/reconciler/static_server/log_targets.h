// The log target of the built-in static file server that serves static
// services, declared once here for every file of the room.
#pragma once

#include <string_view>

namespace zorvane::reconciler {

inline constexpr std::string_view kStaticServerTarget = "zorvane::reconciler::static_server";

}  // namespace zorvane::reconciler
