// Fault points: named places where a test may have this process killed, to
// see what a crash at exactly that moment leaves behind. Each place calls
// fault_point("name"); when the environment variable ZORVANE_FAULT_POINT of
// this process holds that name, the process sends itself SIGKILL there.
// Without the variable a call costs one getenv and does nothing.
//
// Places: "spawn-before-marker" (a binary service's child made and held at
// its gate, its marker not yet saved).
#pragma once

#include <string_view>

namespace zorvane {

inline constexpr const char* kFaultPointVariable = "ZORVANE_FAULT_POINT";

void fault_point(std::string_view name);

}  // namespace zorvane
