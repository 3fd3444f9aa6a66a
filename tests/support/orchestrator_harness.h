// Orchestrators for tests: settings over a temporary directory with every
// loop at one second, and manifests of the echo server fixture.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "support/run_async.h"
#include "support/temp_dir.h"
#include "zorvane/log/log.h"
#include "zorvane/orchestrator/orchestrator.h"
#include "zorvane/orchestrator/orchestrator_config.h"
#include "zorvane/platform/fake_system.h"
#include "zorvane/runtime/runtime.h"

namespace zorvane::testing {

// data_dir and cache_dir under `dir`; reconcile, refresh and LAN watch every
// "1s"; the rest default.
orchestrator::OrchestratorConfig orchestrator_config(const TempDir& dir);

// A manifest document (JSON) of binary services running the echo server of
// tests/fixtures/controller/echo-service.tar.gz, fetched from `archive_url`,
// each listening on its port (given as its first argument), checks far off.
std::string echo_manifest_json(const std::string& version, const std::map<std::string, std::uint16_t>& ports,
                               const std::string& archive_url);

// A manifest document (JSON) of one binary service "api" whose environment
// holds the templates LAN = {{HostLanIp}} and SECRET = {{HostTransientSecret}};
// its archive URL is a loopback port nobody listens on, so a start fails
// without leaving the machine. `extra` goes in front of "services" (such as
// a "source" member with its comma).
std::string template_manifest_json(const std::string& version, const std::string& extra = "");

// Blocks until `logs` holds an event of this level and message; false after
// kHangGuard (a failure guard only).
bool wait_for_log(const log::CaptureSink& logs, log::Level level, std::string_view message);

// Orchestrators over a temporary directory, with a fake system whose LAN
// address is 10.1.2.3 (the rest of the machine is real).
class OrchestratorFixture : public ::testing::Test {
 protected:
  OrchestratorFixture();

  Result<std::shared_ptr<orchestrator::Orchestrator>> try_build(orchestrator::OrchestratorConfig config,
                                                                orchestrator::OrchestratorOptions options = {});
  std::shared_ptr<orchestrator::Orchestrator> build(orchestrator::OrchestratorConfig config,
                                                    orchestrator::OrchestratorOptions options = {});
  std::shared_ptr<orchestrator::Orchestrator> build() { return build(orchestrator_config(dir_)); }
  void set_lan_ip(std::optional<std::string> ip);

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return run_async(rt_, std::move(task));
  }
  void run(boost::asio::awaitable<void> task) { run_async(rt_, std::move(task)); }

  runtime::Runtime rt_{4};
  TempDir dir_;
  platform::FakeSystem system_;
};

}  // namespace zorvane::testing
