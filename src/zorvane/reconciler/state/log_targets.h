// The log targets of the reconciler's state, declared once here for every
// file of the room: the instance store (and its watch) and the restart
// policy each log under a target of their own.
#pragma once

#include <string_view>

namespace zorvane::reconciler {

// The instance store and its watch.
inline constexpr std::string_view kStoreTarget = "zorvane::reconciler::store";
// The restart policy.
inline constexpr std::string_view kPolicyTarget = "zorvane::reconciler::policy";

}  // namespace zorvane::reconciler
