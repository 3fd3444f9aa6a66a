// The log target of the agent executable, declared once here for its
// files (the main job, the example, the entry point).
#pragma once

#include <string_view>

namespace zorvane::agent {

inline constexpr std::string_view kAgentTarget = "zorvane::agent";

}  // namespace zorvane::agent
