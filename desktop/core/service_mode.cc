/*
 * Decides whether the shell relies on a registered agent or runs its own orchestrator, and prints
 * each step of that decision. External needs both a registration and a healthy answer; the other
 * paths fall through to Embedded.
 */
#include "desktop/core/service_mode.h"

#include <fmt/format.h>

namespace zorvane::desktop {

std::string_view to_string(ServiceMode mode) { return mode == ServiceMode::External ? "external" : "embedded"; }

boost::asio::awaitable<ServiceMode> detect_service_mode(ServiceInstaller& installer, Console& console) {
  console.out("🔍 Detecting service mode...\n");
  Result<bool> installed = co_await installer.is_service_installed();
  // A failed check is printed and then treated like a missing installation, so the shell can still
  // start.
  if (!installed) {
    console.out(fmt::format("⚠️  Error checking service installation: {}\n", error_text(installed.error())));
  } else if (!*installed) {
    console.out("❌ No external service installation found\n");
  } else {
    console.out("✅ External service found in system service manager\n");
    // Probes once, without waiting: an agent that is still starting up counts as not healthy.
    const bool healthy = co_await installer.is_daemon_healthy();
    console.out(fmt::format("🏥 External service health check: {}\n", healthy ? "healthy" : "not healthy"));
    if (healthy) {
      console.out("📡 Using external Zorvane service\n");
      co_return ServiceMode::External;
    }
    console.out("⚠️  External service installed but not healthy, will use embedded mode\n");
  }
  console.out("💻 Using embedded Zorvane mode\n");
  co_return ServiceMode::Embedded;
}

}  // namespace zorvane::desktop
