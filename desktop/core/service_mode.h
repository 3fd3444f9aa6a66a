// The service mode and its detection.
//
// External: the agent is registered with the service manager and answers the
// status route; the shell then runs no orchestrator of its own. Embedded:
// anything else; the orchestrator and the control API run in this process.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <string_view>

#include "desktop/core/service_installer.h"
#include "desktop/core/ui_host.h"

namespace zorvane::desktop {

enum class ServiceMode { Embedded, External };

// "embedded" or "external".
std::string_view to_string(ServiceMode mode);

// Never fails. Prints, in order:
//   "🔍 Detecting service mode...\n"
//   error:          "⚠️  Error checking service installation: {}\n"
//   not installed:  "❌ No external service installation found\n"
//   installed:      "✅ External service found in system service manager\n",
//                   "🏥 External service health check: {}\n" (healthy / not healthy),
//                   then "📡 Using external Zorvane service\n" (External) or
//                   "⚠️  External service installed but not healthy, will use embedded mode\n"
//   and for Embedded "💻 Using embedded Zorvane mode\n".
boost::asio::awaitable<ServiceMode> detect_service_mode(ServiceInstaller& installer, Console& console);

}  // namespace zorvane::desktop
