// What the Reconciler's own files share (reconciler.cc and the
// reconciler_*.cc beside it) and nothing else includes: the log target
// "zorvane::reconciler::reconciler", the asio alias, whole_seconds for log
// texts, and the warning g++ 12 gives falsely for their coroutines.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <string_view>

#include "zorvane/log/log.h"
#include "zorvane/reconciler/loop/reconciler.h"

// g++ 12 takes Asio's recycled coroutine frames (aligned_alloc, released by
// the frame's own operator delete) for a mismatched allocation in the
// reconciler's coroutines; off for the rest of the including file.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zorvane::reconciler {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "zorvane::reconciler::reconciler";

// The whole seconds of a duration, as the log texts give them.
inline long long whole_seconds(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

}  // namespace

}  // namespace zorvane::reconciler
