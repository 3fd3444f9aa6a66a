// Stops judged against a fake system: which signals go where, which log
// lines and errors come out, and what happens to the marker.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>

#include "support/fake_pacer.h"
#include "support/instance_markers.h"
#include "support/process_entries.h"
#include "support/run_async.h"
#include "support/temp_dir.h"
#include "zorvane/log/log.h"
#include "zorvane/platform/fake_system.h"
#include "zorvane/reconciler/controller/controller.h"
#include "zorvane/runtime/runtime.h"

namespace zorvane::reconciler {
using manifest::Service;
using manifest::ServiceConfig;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using log::CaptureSink;
using log::Level;
using platform::FakeSystem;
using testing::group_leader;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The timeout is kept as text, as a manifest gives it, so a case can pass a value that does not
// parse, such as "soon".
Service binary_service(std::optional<std::uint16_t> port, std::string shutdown_timeout = "5s") {
  Service s;
  s.name = "api";
  s.label = "Api";
  s.source = "http://127.0.0.1:1/api.tar.gz";
  s.shutdown_timeout = std::move(shutdown_timeout);
  ServiceConfig::Binary b;
  b.port = port;
  b.binary = "bin/api";
  s.config.value = b;
  return s;
}

platform::SocketEntry listener(std::uint16_t port, std::uint32_t pid) { return testing::listening_socket(port, {pid}); }

// With no port in the marker a stop has no port to wait for, even when the manifest names one; the
// grace time test relies on this to count pauses.
InstanceMarker marker_of(std::uint32_t pid, std::optional<std::uint16_t> port) {
  return testing::binary_marker("api", pid, port, utc_now());
}

class ControllerStopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = InstanceStore::create(dir_ / "data").value();
    controller_ = ServiceController::create(store_, dir_ / "data", dir_ / "cache", rt_.executor(), system_, pacer_);
    // A process that ignores SIGTERM and ends on SIGKILL, taking its sockets
    // with it.
    system_.set_signal_handler([](FakeSystem& fake, int64_t target, int signal) {
      // Taken before the removal below, so that the SIGKILL reports the outcome for the process as
      // it stood when the signal arrived.
      const int outcome = fake.default_signal_outcome(target);
      if (outcome == 0 && signal == SIGKILL) {
        // A negative target names a process group, as with kill(2): -4242 removes process 4242,
        // the group's leader.
        fake.remove_process(static_cast<std::uint32_t>(target < 0 ? -target : target));
        fake.set_sockets({});
      }
      return outcome;
    });
  }
  // The 30 s forced limit lies above the 5 s that binary_service sets by default, so unless a test
  // says otherwise the service's own timeout decides.
  Result<void> stop(const Service& s, std::chrono::nanoseconds forced = 30s) {
    return testing::run_async(rt_, controller_->stop(s, forced));
  }

  // Members are destroyed in reverse order: the fixture lets go of the controller and the store
  // before the fakes, the directory and the runtime they were created with.
  runtime::Runtime rt_{2};
  testing::TempDir dir_;
  FakeSystem system_;
  testing::FakePacer pacer_;
  std::shared_ptr<InstanceStore> store_;
  std::shared_ptr<ServiceController> controller_;
};

TEST_F(ControllerStopTest, WithoutAMarkerOnlyTheServicesPortOwnerIsSignalled) {
  struct Case {
    const char* what;
    std::optional<std::uint16_t> port;
    std::optional<std::uint32_t> owner;  // holds the port
    bool ok;
    std::vector<FakeSystem::SentSignal> signals;
    const char* log;  // a line the stop logs
  };
  // Process 4242 gets both signals because the handler lets it survive SIGTERM, and both go to its
  // group, hence the minus sign. For PIDs 1 and 1000 the stop must fail with nothing sent, though
  // the log still names the owner.
  const Case cases[] = {
      {"no port", std::nullopt, std::nullopt, true, {}, "Service 'api' has no port and no marker. Assuming already stopped."},
      {"free port", 9100, std::nullopt, true, {}, "Port 9100 not in use. Service 'api' appears already stopped."},
      {"owned by a service", 9100, 4242, true, {{-4242, SIGTERM}, {-4242, SIGKILL}},
       "Service 'api' stopped successfully (no marker)"},
      {"owned by init", 9100, 1, false, {}, "Port 9100 is owned by PID 1. Stopping process for service 'api'"},
      {"owned by this process", 9100, 1000, false, {}, "Port 9100 is owned by PID 1000. Stopping process for service 'api'"},
  };
  for (const Case& c : cases) {
    // Filled anew for each case, since a SIGKILL takes the process out of the table.
    system_.set_processes({group_leader(1), group_leader(1000), group_leader(4242)});
    system_.set_sockets(c.owner ? std::vector{listener(9100, *c.owner)} : std::vector<platform::SocketEntry>{});
    // The fake keeps adding to one list of signals and one count of reads, so each case is judged
    // by what came after these marks.
    const std::size_t sent_before = system_.sent_signals().size();
    const int reads_before = system_.socket_table_reads();
    CaptureSink logs;
    Result<void> r = stop(binary_service(c.port));
    EXPECT_EQ(r.ok(), c.ok) << c.what << ": " << (r.ok() ? "" : r.error().to_string());
    // The signals sent, liveness probes (signal 0) left out.
    std::vector<FakeSystem::SentSignal> sent;
    for (std::size_t i = sent_before; i < system_.sent_signals().size(); ++i) {
      if (system_.sent_signals()[i].signal != 0) sent.push_back(system_.sent_signals()[i]);
    }
    EXPECT_EQ(sent, c.signals) << c.what;
    EXPECT_TRUE(logs.contains_text(c.log)) << c.what;
    EXPECT_TRUE(logs.contains(Level::Warn, "Instance marker not found for service 'api'. Attempting graceful stop via "
                                           "port check."))
        << c.what;
    // Without a port there is nothing to look up, so the stop must finish without reading the
    // socket table.
    if (!c.port) {
      EXPECT_EQ(system_.socket_table_reads(), reads_before) << c.what;
    }
  }
}

// The marker's process group is gone, but another process keeps its port:
// the stop fails and says that the marker went with the group (the next
// discovery would remove a marker of a process that is gone at once anyway).
TEST_F(ControllerStopTest, APortHeldByAnotherProcessAfterTheGroupEndedFailsTheStopAndTheMarkerGoes) {
  ASSERT_TRUE(store_->save_blocking(marker_of(4242, 9100)).ok());
  // Process 4242 is not put in the fake's process table, so its group counts as ended, while the
  // port belongs to 5151.
  system_.set_sockets({listener(9100, 5151)});
  Result<void> r = stop(binary_service(9100));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(),
            "Service 'api' error: Port 9100 not released after stop: Operation timed out: Port 9100 not released "
            "after 5s (still owned by PID 5151). The service's process group has ended and its marker is removed.");
  EXPECT_FALSE(fs::exists(store_->marker_path("api")));

  system_.set_sockets({});
  CaptureSink logs;
  // With the marker gone, this stop goes by the port check and succeeds because the port is now
  // free.
  ASSERT_TRUE(stop(binary_service(9100)).ok());
  EXPECT_TRUE(logs.contains(Level::Info, "Port 9100 not in use. Service 'api' appears already stopped."));
}

TEST_F(ControllerStopTest, TheMarkersProcessGetsTheGraceTimeAndTheManifestChoosesTheBranch) {
  struct Case {
    std::string shutdown_timeout;
    std::chrono::nanoseconds forced;
    std::string line;
    std::size_t probes;  // 500 ms pauses before the SIGKILL: the grace time
  };
  // The smaller of the two limits is effective: 2m against 30s gives 30 s, or 60 pauses of 500 ms.
  // Text that does not parse counts as 5 s, hence 10 pauses, and a zero limit still allows one
  // probe before the SIGKILL.
  const Case cases[] = {
      {"10s", 30s, "service=10s, forced=30s, effective=10s", 20},
      {"2m", 30s, "service=120s, forced=30s, effective=30s", 60},
      {"30s", 30s, "service=30s, forced=30s, effective=30s", 60},
      {"soon", 30s, "service=5s, forced=30s, effective=5s", 10},
      {"0s", 30s, "service=0ns, forced=30s, effective=0ns", 1},
      {"5s", 0s, "service=5s, forced=0ns, effective=0ns", 1},
  };
  for (const Case& c : cases) {
    system_.set_processes({group_leader(4242)});
    ASSERT_TRUE(store_->save_blocking(marker_of(4242, std::nullopt)).ok());
    pacer_.pauses.clear();
    CaptureSink logs;
    ASSERT_TRUE(stop(binary_service(9100, c.shutdown_timeout), c.forced).ok()) << c.line;
    EXPECT_TRUE(logs.contains(Level::Debug, "Stopping service 'api' with timeout: " + c.line)) << c.line;
    // The grace period's probes, then one check after the SIGKILL; no port wait.
    EXPECT_EQ(pacer_.pauses.size(), c.probes + 1) << c.line;
    EXPECT_FALSE(fs::exists(store_->marker_path("api")));
  }

  // A marker of the other type: nothing signalled, no port awaited, deleted.
  InstanceMarker other = marker_of(4242, 9100);
  system_.set_processes({group_leader(4242)});
  // Process 4242 is alive and holds the port, so signalling it or waiting for the port would show
  // as a sent signal or a failed stop. The manifest's static type must win over the binary marker.
  system_.set_sockets({listener(9100, 4242)});
  ASSERT_TRUE(store_->save_blocking(other).ok());
  Service as_static = binary_service(9100);
  ServiceConfig::Static st;
  st.port = 9100;
  as_static.config.value = st;
  const std::size_t sent_before = system_.sent_signals().size();
  CaptureSink logs;
  ASSERT_TRUE(stop(as_static).ok());
  // Compares the full count, liveness probes included: the process must not even be probed.
  EXPECT_EQ(system_.sent_signals().size(), sent_before);
  EXPECT_TRUE(logs.contains(Level::Warn,
                            "No static server handle found for service 'api' (may have already been stopped)"));
  EXPECT_FALSE(fs::exists(store_->marker_path("api")));
}

}  // namespace
}  // namespace zorvane::reconciler
