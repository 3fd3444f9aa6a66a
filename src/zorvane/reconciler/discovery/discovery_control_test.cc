// Discovery on top of the real service controller: services the controller
// started are adopted by a new orchestrator after the old one vanished
// without a word; the clean-up takes the controller's per-name lock and ends
// a process group of ours through the controller's stop path.
#include "zorvane/reconciler/discovery/discovery_control.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <string>
#include <vector>

#include "support/instance_markers.h"
#include "support/isolation.h"
#include "support/listening_service.h"
#include "support/loopback_http_server.h"
#include "support/observed_host_system.h"
#include "support/ports.h"
#include "support/process_group.h"
#include "support/reconciler_harness.h"
#include "support/run_async.h"
#include "support/temp_dir.h"
#include "zorvane/log/log.h"
#include "zorvane/platform/fake_system.h"
#include "zorvane/runtime/runtime.h"
#include "zorvane/runtime/sleep.h"

namespace zorvane::reconciler {
using manifest::Service;
using manifest::ServiceConfig;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using log::CaptureSink;
using log::Level;
using testing::TempDir;
using testing::binary_marker;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

fs::path marker_file(const fs::path& data, const std::string& name) {
  return data / "services" / name / "instance.json";
}

// The processes whose parent is this test program.
std::vector<uint32_t> children_of_this_process() {
  auto system = platform::make_os_system();
  return system->process_table().value().children_of(system->self_pid());
}

// bin/server of the echo archive as service `name`, listening on `port`.
Service echo(const testing::LoopbackHttpServer& archives, const std::string& name, uint16_t port) {
  Service s;
  s.name = name;
  s.label = name;
  s.source = archives.url("/echo-service-1.0.tar.gz");
  s.shutdown_timeout = "2s";
  ServiceConfig::Binary b;
  b.port = port;
  b.binary = "bin/server";
  b.args = {std::to_string(port)};
  s.config.value = b;
  return s;
}

// The orchestrator is killed outright: no stop runs, nothing in memory
// survives (runtime, store, controller and their tasks are gone), only the
// marker files and the service processes remain. A new orchestrator's first
// discovery pass adopts all three services: the same processes, no new one
// started, nothing signalled, nothing downloaded, every marker file as it was.
TEST(DiscoveryWithController, AKilledOrchestratorsServicesAreAdoptedByTheNextOne) {
  TempDir dir;
  const fs::path data = dir / "data";
  const fs::path cache = dir / "cache";
  testing::LoopbackHttpServer archives;
  testing::CannedResponse tarball;
  tarball.body = testing::read_file(testing::fixture_path("controller/echo-service.tar.gz"));
  archives.route("/echo-service-1.0.tar.gz", tarball);
  const std::vector<Service> services = {echo(archives, "alpha", testing::free_port()),
                                         echo(archives, "beta", testing::free_port()),
                                         echo(archives, "gamma", testing::free_port())};

  std::map<std::string, uint32_t> pids;
  {
    runtime::Runtime rt(4);
    auto store = InstanceStore::create(data).value();
    auto controller = ServiceController::create(store, data, cache, rt.executor());
    for (const Service& s : services) {
      const Result<ServiceInstance> started = testing::run_async(rt, controller->start(s));
      ASSERT_TRUE(started.ok()) << started.error();
      pids[s.name] = started->status.pid.value();
    }
    // Each service has written all it ever writes to its output (a write into
    // the pipe that the vanished orchestrator held would end it).
    for (const Service& s : services) {
      const fs::path out = data / "services" / s.name / "stdout.log";
      auto listening = [&] { return testing::read_file(out).find("listening on") != std::string::npos; };
      testing::run_async(rt, testing::eventually(listening));
    }
  }  // the orchestrator is gone

  std::map<std::string, std::string> files;
  for (const Service& s : services) files[s.name] = testing::read_file(marker_file(data, s.name));
  const std::vector<uint32_t> children = children_of_this_process();
  const size_t downloads = archives.requests().size();

  {
    runtime::Runtime rt(4);
    testing::ObservedHostSystem system;
    auto store = InstanceStore::create(data).value();
    auto controller = ServiceController::create(store, data, cache, rt.executor(), system);
    const std::shared_ptr<InstanceDiscovery> discovery = make_instance_discovery(controller);
    CaptureSink sink;
    const Result<InstanceMap> found = testing::run_async(rt, discovery->discover_all());
    ASSERT_TRUE(found.ok()) << found.error();

    std::vector<std::string> adopted;
    for (const auto& [name, instance] : *found) adopted.push_back(name);
    EXPECT_THAT(adopted, ElementsAre("alpha", "beta", "gamma"));
    for (const Service& s : services) {
      SCOPED_TRACE(s.name);
      const ServiceInstance& instance = found->at(s.name);
      EXPECT_EQ(instance.status.state, ServiceState::Running);
      EXPECT_EQ(instance.status.pid, pids.at(s.name));
      EXPECT_EQ(instance.status.port, s.config.binary()->port);
      EXPECT_EQ(testing::read_file(marker_file(data, s.name)), files.at(s.name));
      EXPECT_EQ(testing::read_from(*s.config.binary()->port), "hello\n");
    }
    EXPECT_TRUE(sink.contains(Level::Info, "Instance discovery complete. Found 3 running instances"));
    EXPECT_FALSE(sink.contains_text("Cleaning up dead instance marker"));
    EXPECT_THAT(system.sent_signals(), IsEmpty());
    EXPECT_EQ(children_of_this_process(), children);
    EXPECT_EQ(archives.requests().size(), downloads);
  }

  for (const auto& [name, pid] : pids) (void)testing::kill_leftovers(static_cast<pid_t>(pid));
}

// A service of ours whose recorded port another process holds is judged
// dead, and the clean-up ends it: an end the agent caused, which the exit
// book does not report as unexpected.
TEST(DiscoveryWithController, TheCleanUpsOwnStopIsNoSurpriseInTheLog) {
  TempDir dir;
  const fs::path data = dir / "data";
  testing::LoopbackHttpServer archives;
  testing::CannedResponse tarball;
  tarball.body = testing::read_file(testing::fixture_path("controller/echo-service.tar.gz"));
  archives.route("/echo-service-1.0.tar.gz", tarball);
  const uint16_t recorded = testing::free_port();
  Service service = echo(archives, "api", recorded);
  service.config.binary()->args = {std::to_string(testing::free_port())};  // listens elsewhere

  runtime::Runtime rt(4);
  auto store = InstanceStore::create(data).value();
  auto controller = ServiceController::create(store, data, dir / "cache", rt.executor());
  const Result<ServiceInstance> started = testing::run_async(rt, controller->start(service));
  ASSERT_TRUE(started.ok()) << started.error();
  const uint32_t pid = started->status.pid.value();
  auto listening = [&] {
    return testing::read_file(data / "services" / "api" / "stdout.log").find("listening on") != std::string::npos;
  };
  testing::run_async(rt, testing::eventually(listening));
  const testing::HeldPort squatter(recorded);

  CaptureSink sink;
  const std::shared_ptr<InstanceDiscovery> discovery = make_instance_discovery(controller);
  const Result<InstanceMap> found = testing::run_async(rt, discovery->discover_all());
  ASSERT_TRUE(found.ok()) << found.error();
  EXPECT_THAT(*found, IsEmpty());
  EXPECT_TRUE(sink.contains_text(fmt::format("Port {} is owned by different process", recorded)));
  auto reaped = [&] { return controller->exits()->find("api", pid).has_value(); };
  testing::run_async(rt, testing::eventually(reaped));
  EXPECT_FALSE(sink.contains_text("ended unexpectedly"));
  EXPECT_THAT(testing::kill_leftovers(static_cast<pid_t>(pid)), IsEmpty());
}

// The leader of a service's group is gone (a stop cut short after its
// SIGTERM, say) while two members of its group live on: discovery judges the
// leader dead, and its clean-up ends what is left of the group before the
// marker goes, so nothing of the service runs on unseen.
TEST(DiscoveryWithController, AGroupThatOutlivedItsLeaderIsEndedBeforeItsMarkerGoes) {
  TempDir dir;
  const fs::path data = dir / "data";
  runtime::Runtime rt(4);
  auto store = InstanceStore::create(data).value();
  auto controller = ServiceController::create(store, data, dir / "cache", rt.executor());
  const Service service =
      testing::cached_script_service(dir / "cache", "api", "sleep 600 &\nsleep 600 &\nexec sleep 600\n");
  const Result<ServiceInstance> started = testing::run_async(rt, controller->start(service));
  ASSERT_TRUE(started.ok()) << started.error();
  const auto leader = static_cast<pid_t>(started->status.pid.value());
  auto three = [leader] { return testing::processes_in_group(leader).size() == 3; };
  ASSERT_TRUE(testing::wait_until(three));
  ASSERT_EQ(::kill(leader, SIGKILL), 0);  // the leader alone
  auto leader_reaped = [&] { return controller->exits()->find("api", static_cast<uint32_t>(leader)).has_value(); };
  ASSERT_TRUE(testing::wait_until(leader_reaped));

  CaptureSink sink;
  const std::shared_ptr<InstanceDiscovery> discovery = make_instance_discovery(controller);
  const Result<InstanceMap> found = testing::run_async(rt, discovery->discover_all());
  ASSERT_TRUE(found.ok()) << found.error();
  EXPECT_THAT(*found, IsEmpty());
  EXPECT_TRUE(sink.contains(Level::Info, fmt::format("Stopping process group {} of service 'api' before removing "
                                                     "its marker",
                                                     leader)));
  EXPECT_FALSE(fs::exists(marker_file(data, "api")));
  EXPECT_THAT(testing::kill_leftovers(leader), IsEmpty());
}

// Holds the controller's lock of `name` while a clean-up of the dead
// `judged` waits for it, and meanwhile saves `restarted` as a start under
// that lock would; then lets the clean-up go on.
boost::asio::awaitable<bool> cleanup_behind_a_start(std::shared_ptr<ServiceController> controller,
                                                    std::shared_ptr<InstanceDiscovery> discovery,
                                                    std::string name, InstanceMarker judged,
                                                    InstanceMarker restarted, const CaptureSink* sink) {
  Result<ServiceLock> lock = co_await controller->lock_service(name);
  if (!lock) co_return false;
  std::optional<ServiceLock> held(std::move(lock).value());
  const std::string waiting = "Cleaning up dead instance marker for service: " + name;
  auto executor = co_await boost::asio::this_coro::executor;
  std::future<Result<void>> cleaned =
      boost::asio::co_spawn(boost::asio::make_strand(executor),
                            discovery->cleanup_dead(name, std::move(judged)), boost::asio::use_future);
  auto logged = [&] { return sink->contains_text(waiting); };
  co_await testing::eventually(logged);
  // A clean-up that did not wait would be done with the marker long before this.
  (void)co_await runtime::sleep_for(100ms);
  if (cleaned.wait_for(0s) == std::future_status::ready) co_return false;
  if (!fs::exists(marker_file(controller->data_dir(), name))) co_return false;
  if (!controller->instance_store()->save_blocking(restarted)) co_return false;
  held.reset();  // the start is done
  auto finished = [&] { return cleaned.wait_for(0s) == std::future_status::ready; };
  co_await testing::eventually(finished);
  co_return cleaned.get().ok();
}

// The clean-up waits for the very lock that the controller's start holds, so
// the marker such a start saves is never deleted by a clean-up that judged
// the instance before it.
TEST(DiscoveryWithController, TheCleanUpWaitsForTheControllersLockOfTheName) {
  TempDir dir;
  const Timestamp started{std::chrono::seconds(1'000'100'000)};  // after the fake's boot
  platform::FakeSystem system;
  runtime::Runtime rt(4);
  auto store = InstanceStore::create(dir / "data").value();
  auto controller = ServiceController::create(store, dir / "data", dir / "cache", rt.executor(), system);
  const std::shared_ptr<InstanceDiscovery> discovery = make_instance_discovery(controller);

  const InstanceMarker judged = binary_marker("api", 4242, 8080, started);
  ASSERT_TRUE(store->save_blocking(judged).ok());
  InstanceMarker restarted = binary_marker("api", 5151, 8080, started + 1min);
  CaptureSink sink;
  EXPECT_TRUE(testing::run_async(rt, cleanup_behind_a_start(controller, discovery, "api", judged, restarted, &sink)));
  const std::optional<InstanceMarker> kept = store->load_blocking("api");
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->process->pid, 5151u);
  EXPECT_THAT(system.sent_signals(), IsEmpty());
}

// In namespaces of its own, where no signal can reach the host: a service of
// ours whose port another listener took is judged dead and its process group
// is ended through the controller's system before its marker goes.
TEST(DiscoveryWithController, AProcessOfOursIsStoppedThroughTheController) {
  switch (testing::isolate()) {
    case testing::Isolation::Unavailable:
      GTEST_SKIP() << "unshare -Urpf --mount-proc is not available here";
    case testing::Isolation::Outside:
      return;
    case testing::Isolation::Inside:
      break;
  }
  TempDir dir;
  runtime::Runtime rt(4);
  testing::ObservedHostSystem system;
  auto store = InstanceStore::create(dir / "data").value();
  auto controller = ServiceController::create(store, dir / "data", dir / "cache", rt.executor(), system);
  testing::ListeningService ours(testing::PortHolder::Nobody, {.reaped_on_exit = true});
  testing::OwnListener squatter;
  const auto pid = static_cast<uint32_t>(ours.pid());
  ASSERT_TRUE(store->save_blocking(binary_marker("api", pid, squatter.port(), ours.started_at())).ok());

  const std::shared_ptr<InstanceDiscovery> discovery = make_instance_discovery(controller);
  const Result<InstanceMap> found = testing::run_async(rt, discovery->discover_all());
  ASSERT_TRUE(found.ok()) << found.error();
  EXPECT_THAT(*found, IsEmpty());
  EXPECT_TRUE(ours.reaped());
  ASSERT_FALSE(system.sent_signals().empty());
  for (const auto& sent : system.sent_signals()) EXPECT_EQ(std::abs(sent.target), pid);  // it or its group
  EXPECT_FALSE(fs::exists(marker_file(dir / "data", "api")));
  EXPECT_TRUE(testing::accepts_connections(squatter.port()));
}

}  // namespace
}  // namespace zorvane::reconciler
