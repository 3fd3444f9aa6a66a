// The agent installer: registers the agent executable with the service
// manager as a per-user agent under the label "com.qdz.zorvane", starts,
// stops and removes it, tells whether it is registered, and probes whether
// it answers the control API's status route.
//
// It keeps no state: the registration lives in the service manager. Every
// registration operation obtains the manager, sets the user level, parses
// the label and then does its one thing; each failure comes back as a
// ServiceControl error whose message() is the full text, prefixed by what
// failed: "Failed to detect service manager: ", "Failed to set service level: ",
// "Invalid service label: ", "Failed to install service: ",
// "Failed to uninstall service: ", "Failed to start service: ",
// "Failed to stop service: ", "Failed to check service status: ".
//
// The synchronous operations block their thread while the manager's tool
// runs; coroutines call them through the blocking pool.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "desktop/core/clock.h"
#include "desktop/core/http_probe.h"
#include "desktop/core/service_manager.h"
#include "desktop/core/ui_host.h"
#include "zorvane/result.h"

namespace zorvane::desktop {

// Where the agent executable sits relative to the resource directory.
enum class AgentLayout {
  MacBundle,  // ../../binaries/zorvane-aarch64-apple-darwin, then ../MacOS/zorvane
  Linux,      // ../../binaries/zorvane-<arch>-unknown-linux-gnu, then zorvane beside the shell
};

struct InstallerConfig {
  std::string label = "com.qdz.zorvane";
  std::uint16_t port = 7333;  // the agent's control API port, also its --api-port
  std::string health_host = "localhost";
  std::string health_path = "/api/orchestrator/status";
  // The wait for the agent after a start: up to `health_probes` probes,
  // each after `health_probe_interval`. The shell keeps 20 x 500 ms; tests
  // shorten the interval so that a wait meant to fail costs them little.
  int health_probes = 20;
  std::chrono::milliseconds health_probe_interval{500};
#if defined(__APPLE__)
  AgentLayout layout = AgentLayout::MacBundle;
#else
  AgentLayout layout = AgentLayout::Linux;
#endif
  // "run", "--api-enabled", "--api-port", "{port}"
  std::vector<std::string> agent_arguments() const;
};

using ServiceManagerSource = std::function<Result<std::unique_ptr<ServiceManager>>()>;

// The text of an error made by the shell: its message() when it is a
// ServiceControl error, else its full rendering.
std::string error_text(const ZorvaneError& error);
// A shell error with exactly `text`.
ZorvaneError shell_error(std::string text);

class ServiceInstaller {
 public:
  ServiceInstaller(InstallerConfig config, ServiceManagerSource managers, HttpProbe& probe, Clock& clock);

  const InstallerConfig& config() const { return config_; }

  // True when the status is running or stopped, false when not installed.
  boost::asio::awaitable<Result<bool>> is_service_installed();
  // GET the status route with the probe: true for a 2xx answer, false for
  // anything else (another status, no answer within the probe's time-out).
  boost::asio::awaitable<bool> is_daemon_healthy();
  // With `ui`, first emits "service:health_check" "Waiting for service to
  // become healthy"; then up to health_probes times (20) waits
  // health_probe_interval (500 ms) and probes. Fails with "Service failed to
  // become healthy within 10 seconds" (the text of the shell's own wait,
  // whatever the settings).
  boost::asio::awaitable<Result<void>> wait_for_daemon_healthy(UiHost* ui);

  Result<void> install_daemon_service(const std::filesystem::path& agent);
  Result<void> uninstall_daemon_service();
  Result<void> start_daemon_service();
  Result<void> stop_daemon_service();

  // The setup sequence with its events (checking; already running; start of
  // an existing registration; reinstall; fresh install), see the .cc.
  boost::asio::awaitable<Result<void>> setup_daemon_service_internal(UiHost& ui);

  // The two candidate agent paths, in the order they are tried.
  std::vector<std::filesystem::path> agent_candidates(const std::filesystem::path& resource_dir) const;

 private:
  // Obtains the manager, sets the user level, parses the label.
  struct Prepared {
    std::unique_ptr<ServiceManager> manager;
    ServiceLabel label;
  };
  Result<Prepared> prepare();

  InstallerConfig config_;
  ServiceManagerSource managers_;
  HttpProbe& probe_;
  Clock& clock_;
};

}  // namespace zorvane::desktop
