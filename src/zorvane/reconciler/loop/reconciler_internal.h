// What the Reconciler's own files share (reconciler.cc and the
// reconciler_*.cc beside it) and nothing else includes: the log target
// "zorvane::reconciler::reconciler", the asio alias and whole_seconds for log
// texts.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <string_view>

#include "zorvane/log/log.h"
#include "zorvane/reconciler/loop/log_targets.h"
#include "zorvane/reconciler/loop/reconciler.h"
#include "zorvane/runtime/task_handle.h"


namespace zorvane::reconciler {

namespace asio = boost::asio;

namespace {

// The whole seconds of a duration, as the log texts give them.
inline long long whole_seconds(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

// How long is left until `until` (none when it has passed).
inline std::chrono::steady_clock::duration left_until(std::chrono::steady_clock::time_point until) {
  const auto now = std::chrono::steady_clock::now();
  return until > now ? until - now : std::chrono::steady_clock::duration::zero();
}

// Waits for a start, restart or stop that its pass stopped waiting for, and
// logs its failure as the loop logs a failed result of a pass: a real
// attempt that failed, once. A refusal (nothing was done) is no failure.
template <class T>
boost::asio::awaitable<void> report_when_done(runtime::TaskHandle<Result<T>> task, std::string name,
                                              ReconcileAction action) {
  runtime::JoinResult<Result<T>> joined = co_await task.join();
  std::string error;
  if (joined.status == runtime::JoinStatus::Panicked) {
    error = joined.panic;
  } else if (joined.status == runtime::JoinStatus::Completed && joined.value && !joined.value->ok()) {
    if (is_start_refusal(joined.value->error())) co_return;
    error = joined.value->error().to_string();
  } else {
    co_return;
  }
  log::error(kReconcilerTarget, fmt::format("Service '{}' {} failed: {}", name, to_string(action), error));
}

}  // namespace

}  // namespace zorvane::reconciler
