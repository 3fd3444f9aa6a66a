// The log targets of the control API, declared once here for every file of
// the room: the server's life, request tracing, work that failed or outlived
// its time-out, and the manifest handlers each log under a target of their
// own.
#pragma once

#include <string_view>

namespace zorvane::api {

// The server's start, serving and shutdown.
inline constexpr std::string_view kServerTarget = "zorvane::api::server";
// One line per request when tracing is on.
inline constexpr std::string_view kTraceTarget = "zorvane::api::trace";
// A handler that failed or outlived its time-out.
inline constexpr std::string_view kTimeoutTarget = "zorvane::api::timeout";
// A manifest the handlers rejected.
inline constexpr std::string_view kHandlersManifestTarget = "zorvane::api::handlers::manifest";

}  // namespace zorvane::api
