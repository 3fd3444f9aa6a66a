// Liveness verification: the decision table on a fake system (where the
// process table can say anything, including what a real one cannot be made
// to say in a test), and the same questions asked of real processes that
// hold their port themselves, through a child or through a grandchild.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/instance_markers.h"
#include "support/listening_service.h"
#include "support/process_entries.h"
#include "support/recording_cleanup_control.h"
#include "support/run_async.h"
#include "support/temp_dir.h"
#include <fmt/format.h>

#include "zorvane/log/log.h"
#include "zorvane/platform/fake_system.h"
#include "zorvane/reconciler/controller/controller.h"
#include "zorvane/reconciler/discovery/discovery.h"

namespace zorvane::reconciler {
using manifest::Service;
using manifest::ServiceConfig;

namespace {

using namespace std::chrono_literals;
using log::CaptureSink;
using log::Level;
using platform::FakeSystem;
using platform::ProcessEntry;
using platform::SocketEntry;
using testing::ListeningService;
using testing::PortHolder;
using testing::RecordingCleanupControl;
using testing::TempDir;

// Doubles as pid and process group id: rows that give the process this group make it the group's
// leader, which the rows about grandchildren rely on.
constexpr uint32_t kPid = 4242;  // the recorded process, leader of group 4242
constexpr uint16_t kPort = 8080;
constexpr uint16_t kStaticPort = 3000;
// FakeSystem boots at the epoch + 1e9 s; the services started a day later.
const Timestamp kBoot{std::chrono::seconds(1'000'000'000)};
// Well after boot, so one row can put a marker an hour before kBoot and have it refused even
// though the process carries the very same start time.
const Timestamp kStarted = kBoot + 24h;

// The start time defaults to the one the markers record, so a row that leaves it out describes a
// matching process. Passing std::nullopt describes a process whose start time cannot be read.
ProcessEntry process(uint32_t pid, uint32_t ppid, uint32_t pgid, std::optional<Timestamp> start = kStarted) {
  return testing::process_entry(pid, ppid, pgid, start);
}

// An empty `pids` describes a socket that is listening while no process can be named as its
// holder.
SocketEntry listener(uint16_t port, std::vector<uint32_t> pids) { return testing::listening_socket(port, std::move(pids)); }

// The socket of another user than the recorded process's (uid 0 here).
SocketEntry foreign(SocketEntry socket) {
  // When no holder can be named, the uid alone separates two verdicts: a socket of another user
  // refuses the service, one of the service's own user leaves it live as if the port were still
  // free.
  socket.uid = 2000;
  return socket;
}

// Service "api" run as `pid`.
InstanceMarker binary_marker(uint32_t pid, std::optional<uint16_t> port, Timestamp started = kStarted) {
  // A `port` of std::nullopt leaves ownership of a port out of the question, so that the identity
  // of the process alone decides the row.
  return testing::binary_marker("api", pid, port, started);
}

// Service "web" served on kStaticPort from `extracted`.
InstanceMarker static_marker(const std::filesystem::path& extracted) {
  return testing::static_marker("web", extracted, kStaticPort, kStarted);
}

// One row of the table: what the fake system reports, when the instance is judged, and the verdict
// expected. Rows are filled in by position, so a new field belongs at the end or every row below
// has to change.
struct VerifyCase {
  const char* name;
  InstanceMarker marker;
  std::vector<ProcessEntry> processes;
  std::vector<SocketEntry> sockets;
  // Makes reading the socket table fail, which is not the same as an empty table: a static service
  // is refused when its port is free, but stays live when the table cannot be read.
  bool socket_table_fails = false;
  std::chrono::seconds age = 5min;  // of the instance when it is judged
  bool live = false;
  Level level = Level::Debug;
  // Several branches give the same bool, so the event is what shows which of them decided.
  std::string log;  // the decisive event
};

// The directory is declared before the runtime and is therefore destroyed after it, so work still
// on the runtime does not lose its files first.
class VerifyTable : public ::testing::Test {
 protected:
  TempDir tmp_;
  runtime::Runtime rt_{2};
};

// Builds a separate fake system, store and discovery for each row, runs one verification and
// compares the verdict and the logged event. It also checks that verifying only observes: no
// signal is sent, and each table is read at most once.
TEST_F(VerifyTable, DecidesEveryRowWithoutSendingASignal) {
  const auto content = tmp_ / "content";
  std::filesystem::create_directories(content);
  // A static service needs its content path to exist, not to be a directory; the row that uses
  // this file expects it to be live.
  testing::write_file(tmp_ / "plain-file", "x");
  const ProcessEntry leader = process(kPid, 1, kPid);
  // Shared by rows where the pid exists but must not be taken for the service: a later start, a
  // marker from before the boot, and start times at both ends of the calendar.
  const std::string gone_text = "Process 4242 either no longer exists or identity doesn't match service 'api'";
  // The braces stay open for the pid of the actual holder. The string is not a compile-time
  // constant, hence the fmt::runtime where it is filled in.
  const std::string other_text = "Port 8080 is owned by different process {} (expected 4242 or its children)";

  // Pids 0 and 1, this process and its group are refused even though their start times match. For
  // ports, 4301 is accepted as a grandchild while its group is 4242, and refused once its group is
  // 4301, since its parent is 4300 and not 4242. Sharing a group is not enough when the recorded
  // process does not lead it: with 4242 in group 900, holder 1000 of the same group is still a
  // different process. One stranger on the port also decides against the service, although a
  // second socket belongs to 4242.
  const std::vector<VerifyCase> cases = {
      {"recorded process gone", binary_marker(kPid, kPort), {}, {listener(kPort, {kPid})}, false, 5min, false,
       Level::Debug, "Process 4242 does not exist"},
      {"pid reused by a process started later", binary_marker(kPid, kPort), {process(kPid, 1, kPid, kStarted + 90s)},
       {listener(kPort, {kPid})}, false, 5min, false, Level::Debug, gone_text},
      {"start time unreadable", binary_marker(kPid, std::nullopt), {process(kPid, 1, kPid, std::nullopt)}, {}, false,
       5min, false, Level::Warn, "Cannot verify process 4242 (permission denied)"},
      {"marker older than the current boot", binary_marker(kPid, std::nullopt, kBoot - 1h),
       {process(kPid, 1, kPid, kBoot - 1h)}, {}, false, 5min, false, Level::Debug, gone_text},
      {"marker started in year 1", binary_marker(kPid, std::nullopt, *parse_rfc3339("0001-01-01T00:00:00Z")),
       {process(kPid, 1, kPid)}, {}, false, 5min, false, Level::Debug, gone_text},
      {"marker started in year 9999", binary_marker(kPid, std::nullopt, Timestamp::max()), {process(kPid, 1, kPid)},
       {}, false, 5min, false, Level::Debug, gone_text},
      {"pid 0", binary_marker(0, std::nullopt), {process(0, 0, 0)}, {}, false, 5min, false, Level::Debug,
       "Process 0 either no longer exists or identity doesn't match service 'api'"},
      {"pid 1", binary_marker(1, std::nullopt), {process(1, 0, 1)}, {}, false, 5min, false, Level::Debug,
       "Process 1 either no longer exists or identity doesn't match service 'api'"},
      {"this process", binary_marker(1000, std::nullopt), {process(1000, 1, 900)}, {}, false, 5min, false,
       Level::Debug, "Process 1000 either no longer exists or identity doesn't match service 'api'"},
      {"this process's group", binary_marker(900, std::nullopt), {process(900, 1, 900)}, {}, false, 5min, false,
       Level::Debug, "Process 900 either no longer exists or identity doesn't match service 'api'"},
      {"pid 2^31", binary_marker(2147483648u, std::nullopt), {process(2147483648u, 1, 2147483648u)}, {}, false, 5min,
       false, Level::Debug, "Process 2147483648 either no longer exists or identity doesn't match service 'api'",
},
      {"ours within the tolerance, no port", binary_marker(kPid, std::nullopt),
       {process(kPid, 1, kPid, kStarted + 1500ms)}, {}, false, 5min, true, Level::Debug,
       "Verifying binary service 'api' with PID 4242"},
      {"socket table unreadable", binary_marker(kPid, kPort), {leader}, {}, true, 5min, true, Level::Warn,
       "Failed to check port 8080 ownership: Process error: Failed to get sockets: netlink refused"},
      {"port free while starting", binary_marker(kPid, kPort), {leader}, {}, false, 10s, true, Level::Debug,
       "Port 8080 is not in use yet: service 'api' runs; its health check decides"},
      {"port free an hour after the start", binary_marker(kPid, kPort), {leader}, {}, false, 1h, true,
       Level::Debug, "Port 8080 is not in use yet: service 'api' runs; its health check decides"},
      {"held by another user's process that cannot be seen", binary_marker(kPid, kPort), {leader},
       {foreign(listener(kPort, {}))}, false, 5min, false, Level::Warn,
       "Port 8080 is held by a process that cannot be seen (expected 4242 or its children)"},
      {"held by an unseen process of its own user", binary_marker(kPid, kPort), {leader}, {listener(kPort, {})}, false,
       5min, true, Level::Debug, "Port 8080 is not in use yet: service 'api' runs; its health check decides"},
      {"held by the recorded process", binary_marker(kPid, kPort), {leader}, {listener(kPort, {kPid})}, false, 5min,
       true, Level::Debug, "Port 8080 is correctly owned by PID 4242"},
      {"held by a direct child", binary_marker(kPid, kPort), {leader, process(4300, kPid, kPid)},
       {listener(kPort, {4300})}, false, 5min, true, Level::Debug,
       "Port 8080 is owned by child process 4300 of wrapper PID 4242 (wrapper service)"},
      {"held by a grandchild in its group", binary_marker(kPid, kPort),
       {leader, process(4300, kPid, kPid), process(4301, 4300, kPid)}, {listener(kPort, {4301})}, false, 5min, true,
       Level::Debug, "Port 8080 is owned by process 4301 in the process group of PID 4242"},
      {"held by a grandchild in a group of its own", binary_marker(kPid, kPort),
       {leader, process(4300, kPid, kPid), process(4301, 4300, 4301)}, {listener(kPort, {4301})}, false, 5min,
       false, Level::Warn, fmt::format(fmt::runtime(other_text), 4301)},
      {"held by an unrelated process", binary_marker(kPid, kPort), {leader, process(77, 1, 77)},
       {listener(kPort, {77}), listener(kPort, {kPid})}, false, 5min, false, Level::Warn,
       fmt::format(fmt::runtime(other_text), 77)},
      {"held by this process, the service left in our group", binary_marker(kPid, kPort),
       {process(kPid, 1000, 900), process(1000, 1, 900)}, {listener(kPort, {1000})}, false, 5min, false, Level::Warn,
       fmt::format(fmt::runtime(other_text), 1000)},
      {"static content gone", static_marker(tmp_ / "missing"), {}, {listener(kStaticPort, {77})}, false, 5min, false,
       Level::Debug, "Static content path " + (tmp_ / "missing").string() + " no longer exists"},
      {"static port held by anyone, a plain file as content", static_marker(tmp_ / "plain-file"), {},
       {listener(kStaticPort, {77})}, false, 5min, true, Level::Debug, "Static service port 3000 is in use"},
      {"static port free", static_marker(content), {}, {}, false, 5min, false, Level::Warn,
       "Static service port 3000 is not in use"},
      {"static with the socket table unreadable", static_marker(content), {}, {}, true, 5min, true, Level::Warn,
       "Failed to check port 3000 ownership: Process error: Failed to get sockets: netlink refused"},
  };

  for (const VerifyCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh for each row, so that the signals and table reads counted below belong to this row
    // alone.
    FakeSystem system;
    // Pid 1000 in group 900 is the identity that the rows about this process and its group are
    // written against.
    system.set_self(1000, 900);
    system.set_processes(c.processes);
    system.set_sockets(c.sockets);
    // The reason given here has to come back inside the logged warning, so the text must match the
    // rows that expect it.
    if (c.socket_table_fails) system.fail_socket_table("netlink refused");
    // The free-port rows use 10 s and 1 h and expect the same answer: age does not turn a service
    // that has not opened its port into a dead one.
    const Timestamp now = kStarted + c.age;
    auto store = InstanceStore::create(tmp_ / c.name).value();
    // The clock is handed in as a fixed instant, which keeps the age of the instance exact however
    // long the test takes.
    InstanceDiscovery discovery(store, std::make_shared<RecordingCleanupControl>(), tmp_ / "cache", system,
                                [now] { return now; });
    // Has to exist before the verification runs, or the decisive event would be missed.
    CaptureSink sink;
    const Result<bool> live = testing::run_async(rt_, discovery.verify_instance(c.marker));
    // A service that is not live is a successful result holding false. An error stops the test
    // here, before the value is read.
    ASSERT_TRUE(live.ok()) << live.error();
    EXPECT_EQ(*live, c.live);
    EXPECT_TRUE(sink.contains(c.level, c.log)) << c.log;
    EXPECT_THAT(system.sent_signals(), ::testing::IsEmpty());
    // Upper bounds, because a row settled early may read less. More than one read could mix two
    // different states of the system in one verdict.
    EXPECT_LE(system.process_table_reads(), 1);
    EXPECT_LE(system.socket_table_reads(), 1);
  }
}

// A marker that fails validation gives an error and not false, so a caller can tell a record it
// cannot judge from a service that has ended.
TEST_F(VerifyTable, AnInvalidMarkerIsAnErrorAndReadsNothing) {
  FakeSystem system;
  InstanceDiscovery discovery(InstanceStore::create(tmp_.path()).value(), std::make_shared<RecordingCleanupControl>(),
                              tmp_ / "cache", system);
  // Valid in everything but the type set next, so the error can only come from that field.
  InstanceMarker marker = binary_marker(kPid, kPort);
  marker.service_type = "docker";
  CaptureSink sink;
  const Result<bool> live = testing::run_async(rt_, discovery.verify_instance(marker));
  ASSERT_FALSE(live.ok());
  EXPECT_EQ(live.error().to_string(),
            "Manifest error: Invalid instance marker: Invalid service_type: 'docker'. Must be 'binary' or 'static'");
  EXPECT_TRUE(sink.events().empty());
  // The sum is zero only if neither table was read, which shows that validation comes before any
  // look at the system.
  EXPECT_EQ(system.process_table_reads() + system.socket_table_reads(), 0);
}

// The wall clock stepped while a service runs (an NTP correction after boot,
// a laptop or VM resumed, `date -s`): the system's wall-clock start time of
// every process moves with the step, its start ticks do not. A marker that
// records the start stamp knows its live child again at every step: the pass
// adopts it and leaves its marker as it was, and a start finds it running
// instead of calling its port taken by an unknown process. A marker written
// before stamps were kept is still judged by `started_at`, within 2 seconds.
TEST_F(VerifyTable, AClockStepNeverCostsALiveService) {
  // This is 8,640,000 ticks, the same instant as kStarted when counted at 100 ticks a second.
  constexpr uint64_t kTicks = 24ull * 3600 * 100;  // a day after boot, at 100 ticks a second
  // One change between writing the marker and judging it. The defaults describe an unchanged
  // process on the same boot with a stamped marker, so a row names only what differs.
  struct StepCase {
    const char* name;
    std::chrono::seconds step;
    bool stamped = true;               // the marker records the start stamp
    uint64_t ticks_now = kTicks;       // what the process with the pid started at
    std::string boot_now = "fake-boot";
    bool live = true;
  };
  // The reused pid starts 100 ticks later, which is 1 s and so inside the 2 s allowed for
  // wall-clock times; only the stamp can tell it apart. Without a stamp, a step of 1 s stays
  // within that allowance and one of 3 s does not.
  const std::vector<StepCase> cases = {
      {"stepped back 30 s", -30s},
      {"stepped back 3 s", -3s},
      {"stepped on 3 s", 3s},
      {"stepped on 30 s", 30s},
      {"pid reused by a process started 1 s later", 0s, true, kTicks + 100, "fake-boot", false},
      {"the marker from another boot", 0s, true, kTicks, "another-boot", false},
      {"an old marker, stepped on 1 s", 1s, false},
      {"an old marker, stepped on 3 s", 3s, false, kTicks, "fake-boot", false},
  };
  for (const StepCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSystem system;
    ProcessEntry child = process(kPid, 1, kPid);  // a live child of an earlier agent, reaped by init
    child.start_ticks = kTicks;
    // The process must be in the table before its stamp is asked for below; its later state
    // replaces it only afterwards.
    system.set_processes({child});
    system.set_sockets({listener(kPort, {kPid})});
    InstanceMarker marker = binary_marker(kPid, kPort);
    if (c.stamped) {
      marker.process->start_stamp = system.start_stamp(kPid);
      ASSERT_TRUE(marker.process->start_stamp.has_value());
    }
    // From here on the system shows the state at judging time. The marker keeps the stamp taken
    // earlier, so in the reuse row it holds 8,640,000 ticks against 8,640,100 now.
    child.start_ticks = c.ticks_now;
    system.set_processes({child});
    system.set_boot_id(c.boot_now);
    system.clock().step(c.step);

    auto store = InstanceStore::create(tmp_ / c.name).value();
    ASSERT_TRUE(store->save_blocking(marker).ok());
    // Kept as raw text to compare after the pass, so that any rewrite that changes the content
    // shows up.
    const std::string file = testing::read_file(tmp_ / c.name / "services" / "api" / "instance.json");
    InstanceDiscovery discovery(store, std::make_shared<RecordingCleanupControl>(), tmp_ / "cache", system);
    CaptureSink sink;
    const Result<InstanceMap> found = testing::run_async(rt_, discovery.discover_all());
    ASSERT_TRUE(found.ok()) << found.error();
    EXPECT_EQ(found->contains("api"), c.live);
    // Ties the warning to the verdict both ways: a dropped service must be reported, and an
    // adopted one must not be.
    EXPECT_EQ(sink.contains(Level::Warn, "Service 'api' is no longer running"), !c.live);
    // What follows concerns adopted services only; nothing is claimed here about the marker of a
    // dropped one.
    if (!c.live) continue;
    // Adopting must not write the stepped wall-clock time back into the marker.
    EXPECT_EQ(testing::read_file(tmp_ / c.name / "services" / "api" / "instance.json"), file);

    // Has the name and port of the recorded instance, so that starting it runs into the live
    // process.
    Service service;
    service.name = "api";
    service.label = "api";
    service.source = "http://127.0.0.1:9/api.tar.gz";
    ServiceConfig::Binary binary;
    binary.port = kPort;
    binary.binary = "bin/server";
    service.config.value = binary;
    // Works on the same store and fake system as the discovery, so it meets the stepped clock as
    // well.
    const auto controller = ServiceController::create(store, tmp_ / c.name, tmp_ / "cache", rt_.executor(), system);
    const Result<ServiceInstance> started = testing::run_async(rt_, controller->start(service));
    ASSERT_FALSE(started.ok());
    // The start must be turned down because the service runs, not because its port looks taken.
    // The sink from the discovery pass is still capturing and covers this call too.
    EXPECT_EQ(started.error().message(), kAlreadyRunning);
    EXPECT_FALSE(sink.contains_text("unknown process"));
  }
}

// The same decisions about real processes of this test.
TEST_F(VerifyTable, RealProcessesHoldingTheirPortThemselvesOrThroughTheirGroup) {
  // One arrangement of real processes, with the recorded facts optionally falsified through the
  // time offset or the port.
  struct RealCase {
    const char* name;
    PortHolder holder;
    std::chrono::seconds start_offset;  // of the recorded start time from the real one
    bool port_of_this_process;          // the marker names a port this test holds
    bool live;
    std::string log;  // with {} for the holder's pid
  };
  // The arguments are port, holder and pid in that order, so {2} in the last row picks the pid and
  // skips the other two.
  const std::vector<RealCase> cases = {
      {"listens itself", PortHolder::Self, 0s, false, true, "Port {} is correctly owned by PID {}"},
      {"listens from a forked child", PortHolder::Child, 0s, false, true,
       "Port {} is owned by child process {} of wrapper PID {} (wrapper service)"},
      {"listens from a grandchild", PortHolder::Grandchild, 0s, false, true,
       "Port {} is owned by process {} in the process group of PID {}"},
      {"listens from a grandchild that left the group", PortHolder::DetachedGrandchild, 0s, false, false,
       "Port {} is owned by different process {} (expected {} or its children)"},
      {"its port held by another listener", PortHolder::Nobody, 0s, true, false,
       "Port {} is owned by different process {} (expected {} or its children)"},
      {"pid reused: recorded a minute earlier", PortHolder::Self, -60s, false, false,
       "Process {2} either no longer exists or identity doesn't match service 'api'"},
  };
  auto system = platform::make_os_system();
  // Lives through the whole loop, so its port is held by this test process whenever a row records
  // it.
  testing::OwnListener own;
  for (const RealCase& c : cases) {
    SCOPED_TRACE(c.name);
    ListeningService service(c.holder);
    const auto pid = static_cast<uint32_t>(service.pid());
    const uint16_t port = c.port_of_this_process ? own.port() : service.port();
    // When the row borrows the test's port, the process expected in the log is this one and not
    // any process of the service.
    const uint32_t holder = c.port_of_this_process ? system->self_pid() : static_cast<uint32_t>(service.holder_pid());
    InstanceDiscovery discovery(InstanceStore::create(tmp_ / c.name).value(),
                                std::make_shared<RecordingCleanupControl>(), tmp_ / "cache", *system);
    CaptureSink sink;
    const Result<bool> live =
        testing::run_async(rt_, discovery.verify_instance(binary_marker(pid, port, service.started_at() + c.start_offset)));
    ASSERT_TRUE(live.ok()) << live.error();
    EXPECT_EQ(*live, c.live);
    // A service that holds its own port is logged with two values, port and pid. The other texts
    // take three, because the holder differs from the recorded process or an index picks the pid.
    const std::string expected = c.holder == PortHolder::Self && c.live
                                     ? fmt::format(fmt::runtime(c.log), port, pid)
                                     : fmt::format(fmt::runtime(c.log), port, holder, pid);
    EXPECT_TRUE(sink.contains_text(expected)) << expected;
    // Holds in every row, including the refused ones: with the true start time the process is
    // recognised, so those refusals come from the port or from the shifted time.
    EXPECT_TRUE(discovery.verify_process_identity(pid, service.started_at().to_sys_time()));
  }
}

}  // namespace
}  // namespace zorvane::reconciler
