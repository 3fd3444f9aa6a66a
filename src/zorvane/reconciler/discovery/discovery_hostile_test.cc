// Hostile marker files: ids that name no service of ours, a pid taken over by
// an unrelated process, a port held by another listener, content paths
// outside the service's cache directory. Each is judged without signalling
// or removing anything that is not ours.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/instance_markers.h"
#include "support/isolation.h"
#include "support/listening_service.h"
#include "support/observed_host_system.h"
#include "support/process_entries.h"
#include "support/recording_cleanup_control.h"
#include "support/run_async.h"
#include "support/temp_dir.h"
#include "zorvane/platform/fake_system.h"
#include "zorvane/reconciler/discovery/discovery.h"

namespace zorvane::reconciler {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ListeningService;
using testing::PortHolder;
using testing::TempDir;
using testing::binary_marker;
using ::testing::ElementsAre;

TEST(HostileMarkers, ContentOutsideTheServicesCacheDirectoryIsNeverRemovable) {
  TempDir tmp;
  const fs::path cache = tmp / "cache";
  const fs::path web = cache / "services" / "web";
  fs::create_directories(web / "abc" / "extracted");
  fs::create_directories(cache / "services" / "api" / "abc" / "extracted");
  fs::create_directory_symlink("/", web / "to-root");
  fs::create_directory_symlink(web / "abc", web / "current");
  struct PathCase {
    const char* name;
    fs::path extracted;
    std::string service = "web";
    bool removable = false;
  };
  const std::vector<PathCase> cases = {
      {"its own extracted tree", web / "abc" / "extracted", "web", true},
      {"through a link that stays inside", web / "current" / "extracted", "web", true},
      {"the root directory", "/"},
      {"a system directory", "/etc"},
      {"a relative path", "abc/extracted"},
      {"the cache directory", cache},
      {"the services directory of the cache", cache / "services"},
      {"the service's own cache directory", web},
      {"climbing out by dot-dot", web / ".." / "api" / "abc" / "extracted"},
      {"climbing to the root by dot-dot", web / ".." / ".." / ".." / ".." / ".." / ".." / ".." / ".."},
      {"through a link to the root", web / "to-root" / "etc"},
      {"another service's tree", cache / "services" / "api" / "abc" / "extracted"},
      {"a service name that climbs", cache / "services" / "web" / "abc", ".."},
      {"an empty service name", cache / "services" / "web", ""},
  };
  for (const PathCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_removable_content(c.extracted, cache, c.service), c.removable);
  }
  EXPECT_FALSE(is_removable_content(web / "abc" / "extracted", "", "web"));
}

// On the real system, in namespaces of its own: a pass over markers naming
// pid 0, 1, this process, ids beyond the signed range, a pid now held by an
// unrelated process, and a service of ours whose port another listener holds.
// Only the group of that service of ours is signalled.
TEST(HostileMarkers, APassSignalsNothingButTheGroupOfAServiceOfOurs) {
  switch (testing::isolate()) {
    case testing::Isolation::Unavailable:
      GTEST_SKIP() << "unshare -Urpf --mount-proc is not available here";
    case testing::Isolation::Outside:
      return;
    case testing::Isolation::Inside:
      break;
  }
  TempDir tmp;
  auto store = InstanceStore::create(tmp / "data").value();
  testing::ObservedHostSystem system;
  const Timestamp now = utc_now();

  testing::ChildProcess unrelated = testing::ChildProcess::spawn({"sleep", "60"});
  ListeningService stranger(PortHolder::Self);
  ListeningService ours(PortHolder::Nobody, {.reaped_on_exit = true});
  testing::OwnListener served;
  const std::vector<InstanceMarker> markers = {
      binary_marker("zero", 0, std::nullopt, now),
      binary_marker("init", 1, std::nullopt, now),
      binary_marker("self", static_cast<uint32_t>(::getpid()), std::nullopt, now),
      binary_marker("beyond-signed", 2147483648u, std::nullopt, now),
      binary_marker("largest", 4294967295u, std::nullopt, now),
      binary_marker("reused", static_cast<uint32_t>(unrelated.pid()), std::nullopt, now - 1h),
      binary_marker("reused-with-port", static_cast<uint32_t>(stranger.pid()), stranger.port(), now - 1h),
      binary_marker("squatted", static_cast<uint32_t>(ours.pid()), stranger.port(), ours.started_at()),
  };
  for (const InstanceMarker& m : markers) ASSERT_TRUE(store->save_blocking(m).ok());
  InstanceMarker root_static;
  root_static.service_name = "root-static";
  root_static.service_type = "static";
  root_static.service_runtime_hash = "h";
  root_static.static_info = StaticInfo{served.port(), "/", "/", now};
  ASSERT_TRUE(store->save_blocking(root_static).ok());

  auto control = std::make_shared<testing::RecordingCleanupControl>(&system);
  InstanceDiscovery discovery(store, control, tmp / "cache", system);
  runtime::Runtime rt(2);
  const Result<InstanceMap> found = testing::run_async(rt, discovery.discover_all());
  ASSERT_TRUE(found.ok()) << found.error();

  std::vector<std::string> adopted;
  for (const auto& [name, instance] : *found) adopted.push_back(name);
  EXPECT_THAT(adopted, ElementsAre("root-static"));  // its port is held; "/" is only looked at
  ASSERT_FALSE(system.sent_signals().empty());
  for (const auto& sent : system.sent_signals()) EXPECT_EQ(std::abs(sent.target), ours.pid());
  EXPECT_TRUE(ours.reaped());
  EXPECT_EQ(::waitpid(unrelated.pid(), nullptr, WNOHANG), 0);  // still running
  EXPECT_EQ(::kill(stranger.pid(), 0), 0);
  for (const InstanceMarker& m : markers) EXPECT_FALSE(store->load_blocking(m.service_name)) << m.service_name;
  EXPECT_TRUE(fs::exists("/etc"));
}

// Markers naming the processes this test runs in: its parent (a test runner
// or a shell) with its true start time, portless or with a port this process
// listens on (a child of the parent holding it); this process itself; one of
// its threads. None is adopted, each is cleaned up as dead, and no stop is
// asked for and no signal sent. Stops and signals are only recorded here, so
// even a broken guard could not reach the parent.
TEST(HostileMarkers, TheOrchestratorsAncestorsAndThreadsAreNeverTakenForAService) {
  const pid_t parent = ::getppid();
  if (parent <= 1) GTEST_SKIP() << "this process has no parent to protect";
  testing::ObservedHostSystem system(testing::ObservedHostSystem::Delivery::RecordOnly);
  const std::optional<platform::ProcessEntry> parent_entry = system.process(static_cast<uint32_t>(parent));
  ASSERT_TRUE(parent_entry && parent_entry->start_time);
  const Timestamp parent_started = *parent_entry->start_time;

  std::atomic<pid_t> tid{0};
  std::jthread worker([&](std::stop_token stop) {
    tid = static_cast<pid_t>(::syscall(SYS_gettid));
    while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
  });
  while (tid == 0) std::this_thread::sleep_for(1ms);
  const std::optional<platform::ProcessEntry> thread_entry = system.process(static_cast<uint32_t>(tid.load()));
  ASSERT_TRUE(thread_entry && thread_entry->start_time);

  testing::OwnListener own;
  const auto self = static_cast<uint32_t>(::getpid());
  const std::vector<InstanceMarker> markers = {
      binary_marker("parent", static_cast<uint32_t>(parent), std::nullopt, parent_started),
      binary_marker("parent-with-our-port", static_cast<uint32_t>(parent), own.port(), parent_started),
      binary_marker("self-with-our-port", self, own.port(), utc_now()),
      binary_marker("thread", static_cast<uint32_t>(tid.load()), std::nullopt, *thread_entry->start_time),
  };
  TempDir tmp;
  auto store = InstanceStore::create(tmp / "data").value();
  for (const InstanceMarker& m : markers) ASSERT_TRUE(store->save_blocking(m).ok());
  auto control = std::make_shared<testing::RecordingCleanupControl>();
  InstanceDiscovery discovery(store, control, tmp / "cache", system);
  runtime::Runtime rt(2);
  const Result<InstanceMap> found = testing::run_async(rt, discovery.discover_all());
  ASSERT_TRUE(found.ok()) << found.error();
  std::vector<std::string> adopted;
  for (const auto& [name, instance] : *found) adopted.push_back(name);
  EXPECT_THAT(adopted, ::testing::IsEmpty());

  // A clean-up asked for the parent directly stops nothing either.
  ASSERT_TRUE(store->save_blocking(markers[0]).ok());
  EXPECT_TRUE(testing::run_async(rt, discovery.cleanup_dead("parent")).ok());

  EXPECT_THAT(control->stops(), ::testing::IsEmpty());
  EXPECT_THAT(system.sent_signals(), ::testing::IsEmpty());
  for (const InstanceMarker& m : markers) EXPECT_FALSE(store->load_blocking(m.service_name)) << m.service_name;
}

// A port of another user's listener, on a fake system where that user's
// process and socket can be described exactly: whether its holders can be
// seen (as root) or not, the service of ours that recorded the port is
// judged dead and only its own group is stopped; a marker naming the other
// user's process (its pid since reused) stops nothing at all.
TEST(HostileMarkers, AnotherUsersListenerIsNeverTakenForOurs) {
  const Timestamp boot{std::chrono::seconds(1'000'000'000)};  // the fake's boot
  const Timestamp started = boot + 24h;
  constexpr uint32_t kOurs = 4242;
  constexpr uint32_t kTheirs = 7000;
  constexpr uint16_t kPort = 8080;
  const auto process = [&](uint32_t pid, uint32_t uid, Timestamp start) {
    platform::ProcessEntry e = testing::group_leader(pid, start);
    e.uid = uid;
    return e;
  };
  const auto their_listener = [&](std::vector<uint32_t> holders) {
    platform::SocketEntry s = testing::listening_socket(kPort, std::move(holders));
    s.uid = 2000;
    return s;
  };
  struct Case {
    const char* name;
    uint32_t recorded_pid;
    std::vector<uint32_t> visible_holders;
    std::vector<testing::RecordingCleanupControl::Stop> stops;
  };
  const std::vector<Case> cases = {
      {"its holder visible", kOurs, {kTheirs}, {{"api", kOurs, 5s}}},
      {"its holder hidden", kOurs, {}, {{"api", kOurs, 5s}}},
      {"the marker names the other user's process", kTheirs, {kTheirs}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    auto store = InstanceStore::create(tmp / "data").value();
    platform::FakeSystem system;
    system.set_self(1000, 900);
    system.set_processes({process(kOurs, 1000, started), process(kTheirs, 2000, started + 3h)});
    system.set_sockets({their_listener(c.visible_holders)});
    ASSERT_TRUE(store->save_blocking(binary_marker("api", c.recorded_pid, kPort, started)).ok());
    auto control = std::make_shared<testing::RecordingCleanupControl>();
    const Timestamp now = started + 5min;
    InstanceDiscovery discovery(store, control, tmp / "cache", system, [now] { return now; });
    runtime::Runtime rt(2);
    const Result<InstanceMap> found = testing::run_async(rt, discovery.discover_all());
    ASSERT_TRUE(found.ok()) << found.error();
    EXPECT_TRUE(found->empty());
    EXPECT_EQ(control->stops(), c.stops);
    EXPECT_TRUE(system.sent_signals().empty());
    EXPECT_FALSE(store->load_blocking("api").has_value());
  }
}

}  // namespace
}  // namespace zorvane::reconciler
