// The log target of the HTTP server core: the listener's and the
// connections' events (accept failures, failed connection tasks, a handler
// that threw) all carry it, declared once here for every file of the room.
#pragma once

#include <string_view>

namespace zorvane::http {

inline constexpr std::string_view kHttpTarget = "zorvane::http";

}  // namespace zorvane::http
