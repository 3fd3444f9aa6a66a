// The script the web view runs in every app page before the page's own
// scripts: it defines window.__ZORVANE_SHELL__ (read-only), whose
//   invoke(command, args) -> Promise   resolves with the command's value or
//                                      rejects with its error text
//   listen(event, callback) -> unlisten  callback(payload) for each event
//                                        the shell emits with that name
// Calls travel through the "zorvane" script message handler as
// {"command", "args"} and come back as {"ok": true, "value"} or
// {"ok": false, "error"}. Events arrive as the window event
// kShellEventName with detail {event, payload}.
#pragma once

#include <string>
#include <string_view>

namespace zorvane::desktop::app {

inline constexpr std::string_view kMessageHandlerName = "zorvane";
inline constexpr std::string_view kShellEventName = "zorvane:shell-event";

std::string_view bridge_script();

// The script that delivers one event: `payload` is a compact JSON text.
std::string event_delivery_script(std::string_view event, std::string_view payload);

}  // namespace zorvane::desktop::app
