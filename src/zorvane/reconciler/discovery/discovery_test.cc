// The discovery pass over a store of markers, adoption, and the instance
// view of a marker.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "support/instance_markers.h"
#include "support/listening_service.h"
#include "support/observed_host_system.h"
#include "support/ports.h"
#include "support/process_entries.h"
#include "support/process_group.h"
#include "support/recording_cleanup_control.h"
#include "support/run_async.h"
#include "support/temp_dir.h"
#include "zorvane/log/log.h"
#include "zorvane/platform/fake_system.h"
#include "zorvane/reconciler/discovery/discovery.h"
#include "zorvane/runtime/with_timeout.h"

namespace zorvane::reconciler {
using manifest::Service;
using manifest::ServiceConfig;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using log::CaptureSink;
using log::Level;
using platform::FakeSystem;
using testing::binary_marker;
using testing::group_leader;
using testing::ListeningService;
using testing::PortHolder;
using testing::RecordingCleanupControl;
using testing::static_marker;
using testing::TempDir;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

Timestamp at(const char* text) { return parse_rfc3339(text).value(); }

class DiscoveryPass : public ::testing::Test {
 protected:
  fs::path cache() const { return tmp_ / "cache"; }
  fs::path marker_file(const std::string& name) const { return tmp_ / "data" / "services" / name / "instance.json"; }
  void save(const InstanceMarker& m) { ASSERT_TRUE(store_->save_blocking(m).ok()); }
  std::vector<std::string> names(const InstanceMap& map) {
    std::vector<std::string> out;
    for (const auto& [name, instance] : map) out.push_back(name);
    return out;
  }

  TempDir tmp_;
  std::shared_ptr<InstanceStore> store_ = InstanceStore::create(tmp_ / "data").value();
  runtime::Runtime rt_{2};
};

TEST_F(DiscoveryPass, AdoptsLiveInstancesUntouchedAndCleansUpDeadOnes) {
  testing::ObservedHostSystem system;
  const Timestamp now = utc_now();
  const Timestamp long_ago = now - 1h;

  // Live: a process that listens on its port, and static content served on a
  // port of this process (the file server runs in the orchestrator).
  ListeningService api(PortHolder::Self);
  testing::OwnListener served;
  InstanceMarker api_marker = binary_marker("api", static_cast<uint32_t>(api.pid()), api.port(), api.started_at());
  api_marker.health.status = HealthStatus::healthy();
  api_marker.health.next_check = now + 7s;
  const fs::path web_content = cache() / "services" / "web" / "abc" / "extracted";
  testing::write_file(web_content / "index.html", "<html>");
  save(api_marker);
  save(static_marker("web", web_content, served.port(), long_ago));

  // Dead: a process that has ended, static content whose port nobody serves,
  // and a process of ours whose port another listener took (it is stopped).
  pid_t ended = 0;
  {
    testing::ChildProcess child = testing::ChildProcess::fork([] { return 0; });
    ended = child.pid();
    child.reap();
  }
  const fs::path old_content = cache() / "services" / "old-web" / "def" / "extracted";
  testing::write_file(old_content / "index.html", "<html>");
  ListeningService squatter(PortHolder::Nobody, {.reaped_on_exit = true});
  save(binary_marker("ended", static_cast<uint32_t>(ended), std::nullopt, long_ago));
  save(static_marker("old-web", old_content, testing::free_port(), long_ago));
  save(binary_marker("squatted", static_cast<uint32_t>(squatter.pid()), served.port(), squatter.started_at() - 1s));

  const std::string api_file = testing::read_file(marker_file("api"));
  const std::string web_file = testing::read_file(marker_file("web"));
  auto control = std::make_shared<RecordingCleanupControl>(&system);
  const Timestamp adoption = now + 1min;  // the moment of adoption, as discovery's clock tells it
  InstanceDiscovery discovery(store_, control, cache(), system, [adoption] { return adoption; });

  CaptureSink sink;
  const Result<InstanceMap> found = testing::run_async(rt_, discovery.discover_all());
  ASSERT_TRUE(found.ok()) << found.error();
  EXPECT_THAT(names(*found), ElementsAre("api", "web"));
  // One list of sockets, and no scan of the machine: every port is held by
  // its recorded process or by this one.
  EXPECT_EQ(system.socket_list_reads(), 1);
  EXPECT_EQ(system.process_table_reads(), 0);
  EXPECT_EQ(system.socket_table_reads(), 0);

  const ServiceInstance& a = found->at("api");
  EXPECT_EQ(a.service.source, "");
  EXPECT_EQ(a.status.state, ServiceState::Running);
  EXPECT_EQ(a.status.pid, static_cast<uint32_t>(api.pid()));
  EXPECT_EQ(a.status.health, api_marker.health);  // its schedule kept
  EXPECT_EQ(a.service.config.binary()->port, api.port());
  const ServiceInstance& w = found->at("web");
  EXPECT_EQ(w.service.source, "");
  EXPECT_EQ(w.service.config.static_config()->root_path, "/app");
  EXPECT_EQ(w.status.health.next_check, adoption);  // none recorded: due at once
  EXPECT_EQ(testing::read_file(marker_file("api")), api_file);
  EXPECT_EQ(testing::read_file(marker_file("web")), web_file);
  EXPECT_TRUE(fs::exists(web_content / "index.html"));

  for (const char* dead : {"ended", "old-web", "squatted"}) EXPECT_FALSE(fs::exists(marker_file(dead))) << dead;
  EXPECT_FALSE(fs::exists(old_content));
  EXPECT_EQ(control->stops(),
            (std::vector<RecordingCleanupControl::Stop>{{"squatted", static_cast<uint32_t>(squatter.pid()), 5s}}));
  EXPECT_TRUE(squatter.reaped());
  EXPECT_THAT(testing::processes_in_group(api.pid()), ElementsAre(api.pid()));
  ASSERT_FALSE(system.sent_signals().empty());
  for (const auto& sent : system.sent_signals()) EXPECT_EQ(std::abs(sent.target), squatter.pid());  // it or its group

  EXPECT_TRUE(sink.contains(Level::Info, "Found 5 instance markers to verify"));
  EXPECT_TRUE(sink.contains(Level::Info, fmt::format("Successfully adopted service 'api' (PID: Some({}), Port: Some({}))",
                                                     api.pid(), api.port())));
  EXPECT_TRUE(sink.contains(Level::Warn, "Service 'ended' is no longer running"));
  EXPECT_TRUE(sink.contains(Level::Info, "Instance discovery complete. Found 2 running instances"));

  // The next pass adopts the same instances again and tells of no new adoption.
  CaptureSink again;
  const Result<InstanceMap> next = testing::run_async(rt_, discovery.discover_all());
  ASSERT_TRUE(next.ok()) << next.error();
  EXPECT_THAT(names(*next), ElementsAre("api", "web"));
  EXPECT_FALSE(again.contains(Level::Info, "Adopting service: api"));
  EXPECT_FALSE(again.contains(Level::Info, "Service 'web' is still running, adopting process"));
  EXPECT_TRUE(again.contains(Level::Info, "Instance discovery complete. Found 2 running instances"));
}

// A real service of ours that has not bound its port an hour after its
// start (a large program warming up) runs: it is adopted, nothing signals
// it, and nothing calls it dead. Its health check is what judges it.
TEST_F(DiscoveryPass, AServiceSlowToListenIsAdoptedHoweverLongItTakes) {
  testing::ObservedHostSystem system;
  ListeningService slow(PortHolder::Nobody, {.reaped_on_exit = true});
  const uint16_t port = testing::free_port();
  save(binary_marker("slow", static_cast<uint32_t>(slow.pid()), port, slow.started_at()));
  const std::string file = testing::read_file(marker_file("slow"));
  auto control = std::make_shared<RecordingCleanupControl>(&system);
  const Timestamp later = utc_now() + 1h;
  InstanceDiscovery discovery(store_, control, cache(), system, [later] { return later; });

  CaptureSink sink;
  const Result<InstanceMap> found = testing::run_async(rt_, discovery.discover_all());
  ASSERT_TRUE(found.ok()) << found.error();
  EXPECT_THAT(names(*found), ElementsAre("slow"));
  EXPECT_EQ(testing::read_file(marker_file("slow")), file);
  EXPECT_THAT(control->stops(), IsEmpty());
  EXPECT_THAT(system.sent_signals(), IsEmpty());
  EXPECT_FALSE(slow.reaped());
  EXPECT_FALSE(sink.contains(Level::Warn, "Service 'slow' is no longer running"));
  EXPECT_FALSE(sink.contains(Level::Warn, fmt::format("Port {} is not in use", port)));
  EXPECT_TRUE(sink.contains(Level::Debug,
                            fmt::format("Port {} is not in use yet: service 'slow' runs; its health check decides", port)));
}

TEST_F(DiscoveryPass, NoMarkersAndAnUnreadableStore) {
  FakeSystem system;
  InstanceDiscovery discovery(store_, std::make_shared<RecordingCleanupControl>(), cache(), system);
  {
    CaptureSink sink;
    const Result<InstanceMap> found = testing::run_async(rt_, discovery.discover_all());
    ASSERT_TRUE(found.ok()) << found.error();
    EXPECT_TRUE(found->empty());
    EXPECT_TRUE(sink.contains(Level::Info, "Found 0 instance markers to verify"));
    EXPECT_TRUE(sink.contains(Level::Info, "Instance discovery complete. Found 0 running instances"));
    EXPECT_EQ(system.process_table_reads() + system.socket_table_reads(), 0);
  }
  fs::remove_all(tmp_ / "data" / "services");
  testing::write_file(tmp_ / "data" / "services", "not a directory");
  CaptureSink sink;
  const Result<InstanceMap> failed = testing::run_async(rt_, discovery.discover_all());
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind(), ErrorKind::FileSystem);
  EXPECT_THAT(failed.error().to_string(), ::testing::HasSubstr("Failed to read services directory"));
  EXPECT_TRUE(sink.contains(Level::Info, "Starting instance discovery..."));
  EXPECT_FALSE(sink.contains_text("instance markers to verify"));
  EXPECT_FALSE(sink.contains_text("Instance discovery complete"));
}

// On a fake system: every marker is verified before the first clean-up, a
// clean-up that fails (a process of ours that will not stop) keeps its marker
// and the later ones still run, and an instance that turns dead between its
// two verifications is a failed adoption.
TEST_F(DiscoveryPass, FailuresOfSingleMarkersNeverFailThePass) {
  const Timestamp boot{std::chrono::seconds(1'000'000'000)};
  const Timestamp started = boot + 24h;
  FakeSystem system;
  system.set_processes({group_leader(10, started), group_leader(20, started), group_leader(30, started)});
  system.set_sockets({testing::listening_socket(9010, {555})});
  save(binary_marker("a-stubborn", 10, 9010, started));  // port taken by an outsider: stopped first
  save(binary_marker("b-ended", 40, std::nullopt, started));
  save(binary_marker("c-late", 30, 9030, started));  // port never bound: live, its health check decides
  save(binary_marker("d-alive", 20, std::nullopt, started));
  system.add_process(group_leader(50, started));
  system.set_sockets({testing::listening_socket(9010, {555}), testing::listening_socket(9050, {556})});
  save(binary_marker("e-displaced", 50, 9050, started));  // port taken by another outsider: stopped too
  auto control = std::make_shared<RecordingCleanupControl>();
  control->fail_stops("a-stubborn", "Process 10 failed to die after SIGKILL");

  const Timestamp later = started + 1h;
  InstanceDiscovery discovery(store_, control, cache(), system, [later] { return later; });
  CaptureSink sink;
  const Result<InstanceMap> found = testing::run_async(rt_, discovery.discover_all());
  ASSERT_TRUE(found.ok()) << found.error();
  EXPECT_THAT(names(*found), ElementsAre("c-late", "d-alive"));
  EXPECT_TRUE(sink.contains(Level::Error, "Failed to cleanup dead service 'a-stubborn': Service control error: "
                                          "Process 10 failed to die after SIGKILL"));
  EXPECT_TRUE(fs::exists(marker_file("a-stubborn")));
  EXPECT_FALSE(fs::exists(marker_file("b-ended")));
  EXPECT_TRUE(fs::exists(marker_file("c-late")));
  EXPECT_TRUE(fs::exists(marker_file("d-alive")));
  EXPECT_FALSE(fs::exists(marker_file("e-displaced")));
  // The clean-ups run side by side: in no particular order.
  EXPECT_THAT(control->locked(), UnorderedElementsAre("a-stubborn", "b-ended", "e-displaced"));
  EXPECT_THAT(control->stops(), UnorderedElementsAre(RecordingCleanupControl::Stop{"a-stubborn", 10, 5s},
                                                     RecordingCleanupControl::Stop{"e-displaced", 50, 5s}));

  // Verification of every marker comes before the first clean-up.
  std::vector<std::string> steps;
  for (const log::Event& e : sink.events()) {
    if (e.message.starts_with("Verifying instance marker") || e.message.starts_with("Cleaning up dead")) {
      steps.push_back(e.message.substr(0, e.message.find(':')));
    }
  }
  EXPECT_THAT(steps, ElementsAre("Verifying instance marker for service", "Verifying instance marker for service",
                                 "Verifying instance marker for service", "Verifying instance marker for service",
                                 "Verifying instance marker for service",
                                 "Cleaning up dead instance marker for service",
                                 "Cleaning up dead instance marker for service",
                                 "Cleaning up dead instance marker for service"));
  EXPECT_THAT(system.sent_signals(), IsEmpty());
}

// A pass that found a recorded process holding its port still judges the
// next pass afresh: each change between them is seen, whatever the first
// pass remembered of the port's holder.
TEST_F(DiscoveryPass, TheNextPassSeesEveryChangeOfAPortsHolder) {
  const Timestamp started{std::chrono::seconds(1'000'100'000)};  // after the fake's boot
  struct Case {
    const char* change;
    std::function<void(FakeSystem&)> apply;
    bool live;
  };
  const std::vector<Case> cases = {
      {"nothing", [](FakeSystem&) {}, true},
      {"an outsider's socket in its place", [](FakeSystem& s) { s.set_sockets({testing::listening_socket(9200, {555})}); },
       false},
      {"its socket closed, its process running: its health check decides", [](FakeSystem& s) { s.set_sockets({}); },
       true},
      {"its pid taken by a later process",
       [&](FakeSystem& s) {
         s.set_processes({group_leader(20, started + 1h), group_leader(555, started)});
         s.set_sockets({testing::listening_socket(9200, {20})});
       },
       false},
      {"a new socket of its own", [](FakeSystem& s) { s.set_sockets({testing::listening_socket(9200, {20})}); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.change);
    FakeSystem system;
    system.set_processes({group_leader(20, started), group_leader(555, started)});
    system.set_sockets({testing::listening_socket(9200, {20})});
    save(binary_marker("api", 20, 9200, started));
    const Timestamp later = started + 1min;
    InstanceDiscovery discovery(store_, std::make_shared<RecordingCleanupControl>(), cache(), system,
                                [later] { return later; });
    const Result<InstanceMap> first = testing::run_async(rt_, discovery.discover_all());
    ASSERT_TRUE(first.ok()) << first.error();
    ASSERT_THAT(names(*first), ElementsAre("api"));

    c.apply(system);
    const Result<InstanceMap> next = testing::run_async(rt_, discovery.discover_all());
    ASSERT_TRUE(next.ok()) << next.error();
    EXPECT_EQ(next->contains("api"), c.live);
    EXPECT_EQ(fs::exists(marker_file("api")), c.live);
    (void)store_->remove_blocking("api");
  }
}

// With no descriptor left the processes of ours cannot be read, though they
// run: a pass then keeps each instance as its marker says, stops nothing
// and removes no marker, whether the instance was adopted before or not; a
// marker whose process is gone is still cleaned up, and once reading works
// again the instances are adopted as usual.
TEST_F(DiscoveryPass, APassThatCannotReadItsProcessesJudgesNoneOfThemDead) {
  const Timestamp started{std::chrono::seconds(1'000'100'000)};  // after the fake's boot
  FakeSystem system;
  system.set_processes({group_leader(20, started), group_leader(30, started)});
  system.set_sockets({testing::listening_socket(9200, {20})});
  save(binary_marker("api", 20, 9200, started));
  save(binary_marker("worker", 30, std::nullopt, started));
  save(binary_marker("gone", 40, std::nullopt, started));
  auto control = std::make_shared<RecordingCleanupControl>();
  const Timestamp later = started + 1min;
  InstanceDiscovery discovery(store_, control, cache(), system, [later] { return later; });

  struct Pass {
    const char* what;
    bool reads_fail;
  };
  for (const Pass pass : {Pass{"first pass, nothing readable", true}, Pass{"reading works again", false},
                          Pass{"adopted before, nothing readable", true}}) {
    SCOPED_TRACE(pass.what);
    system.fail_process_reads(pass.reads_fail);
    CaptureSink sink;
    const Result<InstanceMap> found = testing::run_async(rt_, discovery.discover_all());
    ASSERT_TRUE(found.ok()) << found.error();
    EXPECT_THAT(names(*found), ElementsAre("api", "worker"));
    EXPECT_EQ(found->at("api").status.pid, 20u);
    EXPECT_TRUE(fs::exists(marker_file("api")));
    EXPECT_TRUE(fs::exists(marker_file("worker")));
    EXPECT_FALSE(sink.contains(Level::Warn, "Service 'api' is no longer running"));
    EXPECT_EQ(sink.contains(Level::Warn, "Service 'worker' kept as it was: Resource limit exceeded: Process 30 of "
                                         "service 'worker' runs but cannot be read (no descriptor left?)"),
              pass.reads_fail);
  }
  EXPECT_FALSE(fs::exists(marker_file("gone")));
  EXPECT_THAT(control->locked(), ElementsAre("gone"));
  EXPECT_THAT(control->stops(), IsEmpty());
  EXPECT_THAT(system.sent_signals(), IsEmpty());
}

// Twelve dead groups of ours on a fake system whose stops are held: ten of
// them are being stopped at once, never more, and the last two follow.
TEST_F(DiscoveryPass, CleanUpsRunSideBySideTenAtATime) {
  const Timestamp started{std::chrono::seconds(1'000'100'000)};  // after the fake's boot
  FakeSystem system;
  std::vector<platform::SocketEntry> taken;
  for (uint32_t i = 0; i < 12; ++i) {
    system.add_process(group_leader(100 + i, started));
    // Its port is held by an outsider: dead, and stopped.
    save(binary_marker(fmt::format("svc-{:02}", i), 100 + i, static_cast<uint16_t>(9100 + i), started));
    taken.push_back(testing::listening_socket(static_cast<uint16_t>(9100 + i), {555}));
  }
  system.set_sockets(taken);
  auto control = std::make_shared<RecordingCleanupControl>();
  control->hold_stops();
  const Timestamp later = started + 1min;
  InstanceDiscovery discovery(store_, control, cache(), system, [later] { return later; });

  std::future<std::optional<Result<InstanceMap>>> pass =
      boost::asio::co_spawn(boost::asio::make_strand(rt_.executor()),
                            runtime::detail::wrap_optional(discovery.discover_all()), boost::asio::use_future);
  rt_.start();
  // Bounded: a pass that stops one group at a time never gets there.
  (void)testing::run_async(rt_, runtime::with_timeout(10s, testing::eventually([&] { return control->stops_held() == 10; })));
  EXPECT_EQ(control->stops_held(), 10u);
  EXPECT_EQ(control->stops().size(), 10u);
  control->release_stops();
  ASSERT_EQ(pass.wait_for(testing::kHangGuard), std::future_status::ready);
  const Result<InstanceMap> found = *pass.get();
  ASSERT_TRUE(found.ok()) << found.error();
  EXPECT_THAT(*found, IsEmpty());
  EXPECT_EQ(control->stops().size(), 12u);
  EXPECT_EQ(control->most_stops_held(), InstanceDiscovery::kMaxConcurrentCleanups);
  for (uint32_t i = 0; i < 12; ++i) EXPECT_FALSE(fs::exists(marker_file(fmt::format("svc-{:02}", i)))) << i;
}

// Real process groups of ours that ignore SIGTERM, each stopped by the
// clean-up with its 5 s grace time and then SIGKILL: the three are stopped
// at once, not one after another.
TEST_F(DiscoveryPass, ThreeStubbornGroupsAreStoppedSideBySide) {
  testing::ObservedHostSystem system;
  const testing::ListeningOptions stubborn{.reaped_on_exit = true, .holder_ignores_sigterm = true};
  std::vector<std::unique_ptr<ListeningService>> services;
  testing::OwnListener taken;  // each one's port, held by another process
  for (int i = 0; i < 3; ++i) {
    services.push_back(std::make_unique<ListeningService>(PortHolder::Nobody, stubborn));
    const ListeningService& s = *services.back();
    save(binary_marker(fmt::format("stubborn-{}", i), static_cast<uint32_t>(s.pid()), taken.port(), s.started_at()));
  }
  auto control = std::make_shared<RecordingCleanupControl>(&system);
  InstanceDiscovery discovery(store_, control, cache(), system);
  CaptureSink sink;

  const auto begin = std::chrono::steady_clock::now();
  const Result<InstanceMap> found = testing::run_async(rt_, discovery.discover_all());
  const auto took = std::chrono::steady_clock::now() - begin;
  ASSERT_TRUE(found.ok()) << found.error();
  // What discovery said of each group, should one be judged alive.
  std::string said;
  for (const log::Event& e : sink.events()) said += e.message + "\n";
  EXPECT_THAT(*found, IsEmpty()) << said;
  EXPECT_EQ(control->stops().size(), 3u);
  // Each waits out its grace, side by side with the others, not after them.
  EXPECT_GE(took, InstanceDiscovery::kStopGrace);
  EXPECT_EQ(control->most_stops_at_once(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(services[i]->reaped()) << i;
    EXPECT_FALSE(fs::exists(marker_file(fmt::format("stubborn-{}", i)))) << i;
  }
}

// A pass abandoned while it stops a group that ignores SIGTERM (cut once that
// stop has begun) leaves no stop half-done: the group is killed once its
// grace time is over, and its marker is deleted.
TEST_F(DiscoveryPass, AnAbandonedPassLeavesNoStopHalfDone) {
  testing::ObservedHostSystem system;
  ListeningService stubborn(PortHolder::Nobody, {.reaped_on_exit = true, .holder_ignores_sigterm = true});
  testing::OwnListener taken;  // its port, held by another process
  save(binary_marker("stubborn", static_cast<uint32_t>(stubborn.pid()), taken.port(), stubborn.started_at()));
  auto control = std::make_shared<RecordingCleanupControl>(&system);
  auto discovery = std::make_unique<InstanceDiscovery>(store_, control, cache(), system);

  boost::asio::cancellation_signal cut;
  const auto strand = boost::asio::make_strand(rt_.executor());
  std::future<std::optional<Result<InstanceMap>>> pass = boost::asio::co_spawn(
      strand, runtime::detail::wrap_optional(discovery->discover_all()),
      boost::asio::bind_cancellation_slot(cut.slot(), boost::asio::use_future));
  rt_.start();
  ASSERT_TRUE(testing::wait_until([&] { return !control->stops().empty(); }));
  boost::asio::post(strand, [&cut] { cut.emit(boost::asio::cancellation_type::terminal); });
  ASSERT_EQ(pass.wait_for(testing::kHangGuard), std::future_status::ready);
  (void)pass.get();
  EXPECT_FALSE(stubborn.reaped());  // the pass is over, the stop still within its grace time
  discovery.reset();                // the clean-up does not need it

  // Until the clean-up has ended: it holds the service's lock to its end, and
  // its last step (the marker's removal on the blocking pool) completes into
  // this test's runtime, which must still be there.
  (void)testing::run_async(rt_, runtime::with_timeout(3 * InstanceDiscovery::kStopGrace, testing::eventually([&] {
                                                        return stubborn.reaped() && !fs::exists(marker_file("stubborn")) &&
                                                               !control->mutex("stubborn").is_locked();
                                                      })));
  EXPECT_TRUE(stubborn.reaped());
  EXPECT_FALSE(fs::exists(marker_file("stubborn")));
  EXPECT_THAT(control->stops(), ElementsAre(RecordingCleanupControl::Stop{
                                    "stubborn", static_cast<uint32_t>(stubborn.pid()), InstanceDiscovery::kStopGrace}));
}

TEST(MarkerToInstance, BuildsTheServiceRecordFromTheMarkerAlone) {
  const Timestamp t = at("2025-03-04T09:15:27Z");
  InstanceMarker with_port = binary_marker("api", 4242, 8080, t);
  InstanceMarker without_port = binary_marker("api", 4242, std::nullopt, t);
  InstanceMarker odd_path = with_port;
  odd_path.process->binary_path = std::string("/cache/\xff\xfe/api");
  InstanceMarker static_web = static_marker("web", "/cache/services/web/abc/extracted", 3000, t);
  InstanceMarker binary_typed_static = static_web;
  binary_typed_static.service_type = "binary";
  InstanceMarker static_typed_process = with_port;
  static_typed_process.service_type = "static";

  ServiceConfig::Binary api_part{8080, "/cache/services/api/bin/api", {{"MODE", "prod"}}, {"--port", "8080"}};
  ServiceConfig::Binary portless = api_part;
  portless.port = std::nullopt;
  portless.args = {"--port", "none"};
  ServiceConfig::Binary odd = api_part;
  odd.binary = "/cache/\xEF\xBF\xBD\xEF\xBF\xBD/api";
  ServiceConfig::Static web_part{3000, "/app", "index.html", false, {}};

  struct ViewCase {
    const char* name;
    InstanceMarker marker;
    std::optional<ServiceConfig> config;  // none: the conversion fails
  };
  const std::vector<ViewCase> cases = {
      {"binary with port", with_port, ServiceConfig{api_part}},
      {"binary without port", without_port, ServiceConfig{portless}},
      {"executable path not UTF-8", odd_path, ServiceConfig{odd}},
      {"static", static_web, ServiceConfig{web_part}},
      {"typed binary, static information only", binary_typed_static, ServiceConfig{web_part}},
      {"typed static, process information only", static_typed_process, std::nullopt},
  };
  runtime::Runtime rt(2);
  TempDir tmp;
  FakeSystem system;
  InstanceDiscovery discovery(InstanceStore::create(tmp.path()).value(), std::make_shared<RecordingCleanupControl>(),
                              tmp / "cache", system);
  for (const ViewCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<ServiceInstance> view = testing::run_async(rt, discovery.marker_to_instance(c.marker));
    if (!c.config) {
      ASSERT_FALSE(view.ok());
      EXPECT_EQ(view.error().to_string(), "Service 'api' error: Static service missing static info");
      continue;
    }
    ASSERT_TRUE(view.ok()) << view.error();
    Service expected;
    expected.name = c.marker.service_name;
    expected.label = c.marker.service_name;
    expected.source = "recovered";
    expected.config = *c.config;
    EXPECT_EQ(view->service, expected);
    EXPECT_EQ(view->service.shutdown_timeout, "5s");
    EXPECT_EQ(view->status, ServiceStatus::from_marker(c.marker));
    EXPECT_EQ(view->marker_runtime_hash, std::optional<std::string>(c.marker.service_runtime_hash));
  }
  EXPECT_EQ(system.process_table_reads() + system.socket_table_reads(), 0);
  EXPECT_THAT(system.sent_signals(), IsEmpty());
}

}  // namespace
}  // namespace zorvane::reconciler
