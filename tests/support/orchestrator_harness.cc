/*
 * Builds the settings, manifests and orchestrators that tests share. The fixture owns the runtime
 * and the fake system, and both build paths go through try_build, which puts that fake system into
 * the options before it runs the asynchronous construction to its end.
 */
#include "support/orchestrator_harness.h"

#include <fmt/format.h>


namespace zorvane::testing {

orchestrator::OrchestratorConfig orchestrator_config(const TempDir& dir) {
  orchestrator::OrchestratorConfig config;
  config.data_dir = dir / "data";
  config.cache_dir = dir / "cache";
  config.reconcile_interval = "1s";
  config.manifest_refresh_interval = "1s";
  config.ip_check_interval = "1s";
  return config;
}

// Names, version and URL go into the text as they are, so they must need no JSON escaping.
// Services come out in the map's key order.
std::string echo_manifest_json(const std::string& version, const std::map<std::string, std::uint16_t>& ports,
                               const std::string& archive_url) {
  std::string services;
  for (const auto& [name, port] : ports) {
    if (!services.empty()) services += ",";
    // Doubled braces are fmt's way to write a single one. Port 8080 appears twice, as the number
    // in "port" and as the string "8080" in "args".
    services += fmt::format(
        R"("{0}":{{"label":"{0}","source":"{1}","type":"binary","binary":"bin/server","port":{2},)"
        R"("args":["{2}"],"shutdown_timeout":"2s","health_check":{{"method":"tcp","delay":"1h"}}}})",
        name, archive_url, port);
  }
  return fmt::format(R"({{"version":"{}","services":{{{}}}}})", version, services);
}

// Joined with plain + and not with fmt, which would shrink the doubled braces of {{HostLanIp}} to
// single ones. A non-empty `extra` must end with its own comma, such as "source":"x", to keep the
// document valid.
std::string template_manifest_json(const std::string& version, const std::string& extra) {
  return R"({"version":")" + version + R"(",)" + extra +
         R"("services":{"api":{"label":"API","source":"http://127.0.0.1:9/api.tgz","type":"binary",)"
         R"("binary":"bin/api","env":{"LAN":"{{HostLanIp}}","SECRET":"{{HostTransientSecret}}"}}}})";
}

bool wait_for_log(const log::CaptureSink& logs, log::Level level, std::string_view message) {
  return wait_until([&] { return logs.contains(level, message); });
}

OrchestratorFixture::OrchestratorFixture() { set_lan_ip("10.1.2.3"); }

// No value means a machine without a default interface. The UDP source address is cleared in both
// cases, so an address set there earlier does not linger.
void OrchestratorFixture::set_lan_ip(std::optional<std::string> ip) {
  if (ip) {
    system_.set_default_interface(platform::InterfaceAddresses{"en0", {*ip}});
  } else {
    system_.set_default_interface(std::nullopt);
  }
  system_.set_udp_source_address(std::nullopt);
}

Result<std::shared_ptr<orchestrator::Orchestrator>> OrchestratorFixture::try_build(
    orchestrator::OrchestratorConfig config, orchestrator::OrchestratorOptions options) {
  // Replaces any system the caller put in the options. The pointer refers to a member of the
  // fixture, so it is valid only while the fixture lives.
  options.system = &system_;
  return run(orchestrator::Orchestrator::with_config(std::move(config), rt_.executor(), std::move(options)));
}

std::shared_ptr<orchestrator::Orchestrator> OrchestratorFixture::build(orchestrator::OrchestratorConfig config,
                                                                       orchestrator::OrchestratorOptions options) {
  auto built = try_build(std::move(config), std::move(options));
  // EXPECT lets the test go on after a failed build, so the caller then receives a null pointer.
  // The error is read only when the check fails.
  EXPECT_TRUE(built.ok()) << built.error();
  return built.ok() ? built.value() : nullptr;
}

}  // namespace zorvane::testing
