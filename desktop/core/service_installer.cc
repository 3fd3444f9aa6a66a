/*
 * Drives the service manager and the HTTP probe to get the agent registered, started and
 * answering. Each registration operation goes through prepare(), which yields a fresh manager and
 * a parsed label, so nothing carries over from one call to the next. Those operations block their
 * thread, and the coroutines here hand them to run_blocking. setup_daemon_service_internal ties
 * the parts together: it checks the status, probes, tries a start, and installs when that does not
 * lead to a healthy agent. Errors gain their prefix where they occur.
 */
#include "desktop/core/service_installer.h"

#include <fmt/format.h>

#include "desktop/core/events.h"
#include "zorvane/runtime/run_blocking.h"

namespace zorvane::desktop {

namespace {

// The result is again a ServiceControl error, so a further error_text() on it returns this
// combined text unchanged.
ZorvaneError prefixed(std::string_view prefix, const ZorvaneError& cause) {
  return shell_error(fmt::format("{}{}", prefix, error_text(cause)));
}

// Chosen when the shell is compiled, not by asking the running machine. On x86-64 the first Linux
// candidate is thus named "zorvane-x86_64-unknown-linux-gnu".
std::string host_arch_triple() {
#if defined(__x86_64__)
  return "x86_64-unknown-linux-gnu";
#elif defined(__aarch64__)
  return "aarch64-unknown-linux-gnu";
#else
  return "unknown-linux-gnu";
#endif
}

}  // namespace

std::string error_text(const ZorvaneError& error) {
  return error.kind() == ErrorKind::ServiceControl ? error.message() : error.to_string();
}

ZorvaneError shell_error(std::string text) { return ZorvaneError::service_control(std::move(text)); }

// Uses the same port as is_daemon_healthy(), so the agent is told to listen where the probe will
// ask.
std::vector<std::string> InstallerConfig::agent_arguments() const {
  return {"run", "--api-enabled", "--api-port", std::to_string(port)};
}

// The probe and the clock are kept as references and must outlive the installer, as the installer
// must outlive its running coroutines and jobs, which use `this`.
ServiceInstaller::ServiceInstaller(InstallerConfig config, ServiceManagerSource managers, HttpProbe& probe,
                                   Clock& clock)
    : config_(std::move(config)), managers_(std::move(managers)), probe_(probe), clock_(clock) {}

// The level is set before the manager is handed out, because later operations on it address
// whichever level was set last. Any failure returns before the caller's own operation has begun.
Result<ServiceInstaller::Prepared> ServiceInstaller::prepare() {
  auto manager = managers_();
  if (!manager) return prefixed("Failed to detect service manager: ", manager.error());
  if (auto level = (*manager)->set_level(ServiceLevel::User); !level) {
    return prefixed("Failed to set service level: ", level.error());
  }
  auto label = ServiceLabel::parse(config_.label);
  if (!label) return prefixed("Invalid service label: ", label.error());
  return Prepared{std::move(manager).value(), std::move(label).value()};
}

boost::asio::awaitable<Result<bool>> ServiceInstaller::is_service_installed() {
  auto job = [this]() -> Result<bool> {
    ZORVANE_TRY_ASSIGN(Prepared p, prepare());
    auto status = p.manager->status(p.label);
    if (!status) return prefixed("Failed to check service status: ", status.error());
    // A stopped service counts as installed, which lets the setup try a plain start before it
    // reinstalls.
    return status->state != ManagerStatus::State::NotInstalled;
  };
  co_return co_await runtime::run_blocking(job);
}

boost::asio::awaitable<bool> ServiceInstaller::is_daemon_healthy() {
  std::optional<int> status = co_await probe_.get_status(config_.health_host, config_.port, config_.health_path);
  // No answer leaves the optional empty and gives false. A 204 counts as healthy; a 302 or a 404
  // does not.
  co_return status && *status >= 200 && *status <= 299;
}

boost::asio::awaitable<Result<void>> ServiceInstaller::wait_for_daemon_healthy(UiHost* ui) {
  if (ui) emit_service_event(*ui, events::kHealthCheck, "Waiting for service to become healthy");
  // Sleeps before each probe, so the first one comes after a full interval. With the defaults the
  // sleeps add up to 20 x 500 ms = 10 s, and the time the probes take comes on top. With
  // health_probes at 0 it fails without probing.
  for (int i = 0; i < config_.health_probes; ++i) {
    ZORVANE_CO_TRY(co_await clock_.sleep(config_.health_probe_interval));
    if (co_await is_daemon_healthy()) co_return ok();
  }
  co_return shell_error("Service failed to become healthy within 10 seconds");
}

Result<void> ServiceInstaller::install_daemon_service(const std::filesystem::path& agent) {
  ZORVANE_TRY_ASSIGN(Prepared p, prepare());
  const auto arguments = config_.agent_arguments();
  // The contents are built before install() is called, so a path the format cannot carry fails
  // while any existing registration is still untouched.
  auto contents = p.manager->registration(p.label, agent, arguments);
  if (!contents) return prefixed("Failed to install service: ", contents.error());
  auto done = p.manager->install(InstallRequest{p.label, agent, arguments, std::move(contents).value()});
  if (!done) return prefixed("Failed to install service: ", done.error());
  return ok();
}

Result<void> ServiceInstaller::uninstall_daemon_service() {
  ZORVANE_TRY_ASSIGN(Prepared p, prepare());
  if (auto done = p.manager->uninstall(p.label); !done) return prefixed("Failed to uninstall service: ", done.error());
  return ok();
}

// Success means that the manager accepted the start, not that the agent answers; callers that need
// this follow up with wait_for_daemon_healthy().
Result<void> ServiceInstaller::start_daemon_service() {
  ZORVANE_TRY_ASSIGN(Prepared p, prepare());
  if (auto done = p.manager->start(p.label); !done) return prefixed("Failed to start service: ", done.error());
  return ok();
}

Result<void> ServiceInstaller::stop_daemon_service() {
  ZORVANE_TRY_ASSIGN(Prepared p, prepare());
  if (auto done = p.manager->stop(p.label); !done) return prefixed("Failed to stop service: ", done.error());
  return ok();
}

// The ".." parts stay in the path and are resolved by the file system. For the resource directory
// /a/b/c the first candidate leads to /a/binaries. The setup's error text indexes both entries, so
// the list must keep at least two.
std::vector<std::filesystem::path> ServiceInstaller::agent_candidates(const std::filesystem::path& resource_dir) const {
  if (config_.layout == AgentLayout::MacBundle) {
    return {resource_dir / ".." / ".." / "binaries" / "zorvane-aarch64-apple-darwin",
            resource_dir / ".." / "MacOS" / "zorvane"};
  }
  return {resource_dir / ".." / ".." / "binaries" / ("zorvane-" + host_arch_triple()), resource_dir / "zorvane"};
}

// 1. "service:checking". 2. Installed? (an error counts as no.) 3. Installed
// and healthy: "service:ready" "Service already running". 4. Installed but
// not healthy: start it and wait; healthy: "Service started"; otherwise
// "Reinstalling service" and on. 5.-9. "Installing service", find the agent,
// install, start, wait, "Service ready". A reinstall writes over the
// registration; nothing is removed first.
boost::asio::awaitable<Result<void>> ServiceInstaller::setup_daemon_service_internal(UiHost& ui) {
  emit_service_event(ui, events::kChecking, "Checking service status");
  Result<bool> installed = co_await is_service_installed();
  // A failed status check skips this block and goes straight to the install, where a lasting
  // problem with the manager comes back as the returned error.
  if (installed && *installed) {
    if (co_await is_daemon_healthy()) {
      emit_service_event(ui, events::kReady, "Service already running");
      co_return ok();
    }
    auto start_job = [this] { return start_daemon_service(); };
    Result<void> started = co_await runtime::run_blocking(start_job);
    // Neither a failed start nor a failed wait is returned from here; both fall through to the
    // reinstall.
    if (started) {
      Result<void> healthy = co_await wait_for_daemon_healthy(nullptr);
      if (healthy) {
        emit_service_event(ui, events::kReady, "Service started");
        co_return ok();
      }
    }
    // On this path the interface receives two installing events in a row, this one and the one
    // just below.
    emit_service_event(ui, events::kInstalling, "Reinstalling service");
  }
  emit_service_event(ui, events::kInstalling, "Installing service");

  Result<std::filesystem::path> resources = ui.resource_dir();
  if (!resources) co_return shell_error("Failed to get resource dir: " + error_text(resources.error()));
  const auto candidates = agent_candidates(*resources);
  const std::filesystem::path* agent = nullptr;
  for (const auto& c : candidates) {
    std::error_code ec;
    // The error_code overload does not throw: a candidate that cannot be examined counts as
    // absent, and the next one is tried.
    if (std::filesystem::exists(c, ec)) {
      agent = &c;
      break;
    }
  }
  if (!agent) {
    co_return shell_error(
        fmt::format("Binary not found at:\n  {}\n  {}", candidates[0].string(), candidates[1].string()));
  }
  // The job captures its own copy of the path, so it does not depend on the candidate list or on
  // the pointer into it.
  const std::filesystem::path chosen = *agent;
  // Install and start share one blocking job, and a failed install returns before the start.
  auto install_job = [this, chosen]() -> Result<void> {
    ZORVANE_TRY(install_daemon_service(chosen));
    return start_daemon_service();
  };
  ZORVANE_CO_TRY(co_await runtime::run_blocking(install_job));
  ZORVANE_CO_TRY(co_await wait_for_daemon_healthy(nullptr));
  emit_service_event(ui, events::kReady, "Service ready");
  co_return ok();
}

}  // namespace zorvane::desktop
