// The events the shell sends to its web view, with their payloads. Every
// payload is a JSON string except the download progress, an object
// {"downloaded","percentage","total"} with the keys in that order.
//
//   "service:mode"        "embedded" / "external"          once, after detection
//   "service:starting"    "Starting embedded Zorvane..." / "Connecting to external Zorvane..."
//   "service:health_check" "Waiting for service to become healthy"
//   "service:ready"       "Embedded Zorvane is ready!" / "External Zorvane is ready!" /
//                         "Service already running" / "Service started" / "Service ready"
//   "service:error"       "Failed to create embedded Zorvane: {}" / "Failed to start embedded Zorvane: {}" /
//                         "Failed to start API server: {}" / "External service not healthy: {}"
//   "service:checking"    "Checking service status"
//   "service:installing"  "Reinstalling service" / "Installing service"
//   "update-download-progress" {"downloaded":n,"percentage":p,"total":t}
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "desktop/core/ui_host.h"

namespace zorvane::desktop {

namespace events {
inline constexpr std::string_view kMode = "service:mode";
inline constexpr std::string_view kStarting = "service:starting";
inline constexpr std::string_view kReady = "service:ready";
inline constexpr std::string_view kError = "service:error";
inline constexpr std::string_view kChecking = "service:checking";
inline constexpr std::string_view kInstalling = "service:installing";
inline constexpr std::string_view kHealthCheck = "service:health_check";
inline constexpr std::string_view kDownloadProgress = "update-download-progress";
}  // namespace events

// Emits `event` with `message` as a JSON string to every listener. A failure
// of the emission is dropped (the host never reports one).
void emit_service_event(UiHost& ui, std::string_view event, std::string_view message);

// The download progress payload, keys in the order downloaded, percentage, total.
std::string progress_payload(std::uint64_t downloaded, std::uint8_t percentage, std::uint64_t total);

}  // namespace zorvane::desktop
