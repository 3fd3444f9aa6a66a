// Requests for one service sent at once, with real processes and the
// reconciliation loop running beside them: whatever mix of starts, stops and
// restarts comes in, it ends with at most one process of the service, the one
// its marker records, and a mix whose last wave holds a start leaves it
// running.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback_http_server.h"
#include "support/orchestrator_harness.h"
#include "support/ports.h"
#include "support/service_processes.h"
#include "zorvane/orchestrator/orchestrator.h"

namespace zorvane::orchestrator {
using manifest::Manifest;

namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

enum class Op { Start, Stop, Restart };

// Waves of requests: each wave is sent at once, the next when it has ended.
struct Mix {
  std::string name;
  std::vector<std::vector<Op>> waves;
  bool ends_running;  // the last wave holds only starts and restarts
};

class OrchestratorConcurrencyTest : public testing::OrchestratorFixture {
 protected:
  OrchestratorConcurrencyTest() {
    testing::CannedResponse tarball;
    tarball.body = testing::read_file(testing::fixture_path("controller/echo-service.tar.gz"));
    archives_.route("/echo.tar.gz", tarball);
  }

  OrchestratorConfig config() {
    OrchestratorConfig config = testing::orchestrator_config(dir_);
    config.manifest_refresh_interval = "0s";
    config.ip_check_interval = "0s";
    return config;
  }

  // Every request of the wave on a thread of its own, all released at once.
  void send_wave(Orchestrator& orch, const std::vector<Op>& wave) {
    std::atomic<int> ready{0};
    std::vector<std::thread> clients;
    for (Op op : wave) {
      clients.emplace_back([&, op] {
        ++ready;
        while (ready.load() < static_cast<int>(wave.size())) std::this_thread::yield();
        switch (op) {
          case Op::Start: (void)run(orch.start_service("echo")); break;
          case Op::Stop: (void)run(orch.stop_service("echo")); break;
          case Op::Restart: (void)run(orch.restart_service("echo")); break;
        }
      });
    }
    for (std::thread& t : clients) t.join();
  }

  testing::LoopbackHttpServer archives_;
  std::uint16_t port_ = testing::free_port();
};

TEST_F(OrchestratorConcurrencyTest, AnyMixOfRequestsEndsWithOneProcessTheMarkers) {
  const std::vector<Mix> mixes = {
      {"stop, then start start restart start", {{Op::Stop}, {Op::Start, Op::Start, Op::Restart, Op::Start}}, true},
      {"stop, then four starts", {{Op::Stop}, {Op::Start, Op::Start, Op::Start, Op::Start}}, true},
      {"three restarts", {{Op::Restart, Op::Restart, Op::Restart}}, true},
      {"stop start restart stop start at once", {{Op::Stop, Op::Start, Op::Restart, Op::Stop, Op::Start}}, false},
      {"stop and restart, then start and stop", {{Op::Stop, Op::Restart}, {Op::Start, Op::Stop}}, false},
  };
  const fs::path data = dir_ / "data";
  testing::ServiceProcessGuard guard(data);
  auto orch = build(config());
  ASSERT_TRUE(run(orch->apply_manifest(
                      Manifest::from_string(testing::echo_manifest_json("1", {{"echo", port_}}, archives_.url("/echo.tar.gz")))
                          .value()))
                  .ok());
  ASSERT_TRUE(run(orch->start()).ok());

  constexpr int kRounds = 4;
  for (const Mix& mix : mixes) {
    for (int round = 0; round < kRounds; ++round) {
      SCOPED_TRACE(mix.name + ", round " + std::to_string(round));
      for (const auto& wave : mix.waves) send_wave(*orch, wave);
      // The requests have ended; a pass may still be on its way. A stray
      // process stays, so the check waits for agreement and fails only when
      // it never comes.
      std::string disagreement;
      const bool agreed = testing::wait_until([&] {
        disagreement = testing::marker_process_disagreement(data, {"echo"});
        if (!disagreement.empty()) return false;
        const auto groups = testing::service_process_groups(data);
        return !mix.ends_running || (groups.contains("echo") && testing::marker_pid(data, "echo"));
      });
      EXPECT_TRUE(agreed) << disagreement;
      if (!agreed) return;
    }
  }
  ASSERT_TRUE(run(orch->stop()).ok());
  EXPECT_TRUE(testing::wait_until([&] { return testing::service_process_groups(data).empty(); }));
}

}  // namespace
}  // namespace zorvane::orchestrator
