/*
 * Drives ServiceController through starts, restarts and stops with real child processes, real
 * ports and archives served over loopback HTTP. A start is followed from the download through the
 * unpacked cache to the running service and its instance.json marker, and a stop back to a free
 * port and a missing marker. The store and the controller share one data directory, so the tests
 * read back from disk what the controller recorded, and the archive server's request log shows
 * when the cache replaced a download. Further tests cover held ports, failed starts and a start
 * whose caller gives up.
 */
#include "zorvane/reconciler/controller/controller.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_pacer.h"
#include "support/loopback_http_server.h"
#include "support/ports.h"
#include "support/process_group.h"
#include "support/run_async.h"
#include "support/temp_dir.h"
#include "zorvane/log/log.h"
#include "zorvane/runtime/runtime.h"
#include "zorvane/runtime/with_timeout.h"
#include "zorvane/utils/downloader.h"

namespace zorvane::reconciler {
using manifest::Service;
using manifest::ServiceConfig;

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using log::CaptureSink;
using log::Level;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::CannedResponse;
using testing::fixture_path;
using testing::read_file;

class ControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CannedResponse tarball;
    tarball.body = read_file(fixture_path("controller/echo-service.tar.gz"));
    archives_.route("/echo-service-1.0.tar.gz", tarball);
    CannedResponse zip;
    zip.body = read_file(fixture_path("controller/web.zip"));
    archives_.route("/web.zip", zip);
    store_ = InstanceStore::create(dir_ / "data").value();
    // No system or pacer is passed, so the controller works on its real ones: waits take real time
    // and signals reach real processes.
    controller_ = ServiceController::create(store_, dir_ / "data", dir_ / "cache", rt_.executor());
  }

  // A binary service running bin/server of the tar.gz, listening on `port`.
  Service echo(std::uint16_t port) const {
    // The port is given twice: in the config, where the controller checks and records it, and as
    // the argument that tells the program where to listen. The 2 s shutdown timeout lies under the
    // 30 s forced limit of stop, so it is the one that takes effect.
    Service s;
    s.name = "echo";
    s.label = "Echo";
    s.source = archives_.url("/echo-service-1.0.tar.gz");
    s.health_check.delay = "30s";
    s.shutdown_timeout = "2s";
    ServiceConfig::Binary b;
    b.port = port;
    b.binary = "bin/server";
    b.env = {{"GREETING", "hi"}};
    b.args = {std::to_string(port)};
    s.config.value = b;
    return s;
  }

  // A static single-page service of the zip.
  Service web(std::uint16_t port) const {
    // No health check delay is set, so the first check falls due at once. The runtime config comes
    // back as /config.json, and single-page mode answers unknown paths with index.html.
    Service s;
    s.name = "web";
    s.label = "Web";
    s.source = archives_.url("/web.zip");
    ServiceConfig::Static st;
    st.port = port;
    st.spa_mode = true;
    st.runtime_config = {{"api", "http://127.0.0.1:1/"}};
    s.config.value = st;
    return s;
  }

  Result<ServiceInstance> start(const Service& s) { return testing::run_async(rt_, controller_->start(s)); }
  Result<void> stop(const Service& s) { return testing::run_async(rt_, controller_->stop(s, 30s)); }
  Result<ServiceInstance> restart(const Service& s) { return testing::run_async(rt_, controller_->restart(s, 30s)); }
  std::size_t table_size() { return testing::run_async(rt_, controller_->static_servers()->size()).value(); }
  fs::path marker_file(const std::string& name) const { return dir_ / "data" / "services" / name / "instance.json"; }
  // The directory is keyed by the hash of the source, so a restart with the same source finds the
  // tree already unpacked and downloads nothing.
  fs::path extracted(const Service& s) const {
    return dir_ / "cache" / "services" / s.name / s.calculate_source_hash() / "extracted";
  }

  runtime::Runtime rt_{4};
  testing::TempDir dir_;
  testing::LoopbackHttpServer archives_;
  std::shared_ptr<InstanceStore> store_;
  std::shared_ptr<ServiceController> controller_;
};

TEST_F(ControllerTest, BinaryServiceStartsRestartsAndStops) {
  const std::uint16_t port = testing::free_port();
  const Service service = echo(port);

  Result<ServiceInstance> started = start(service);
  ASSERT_TRUE(started.ok()) << started.error();
  const ServiceStatus& status = started->status;
  EXPECT_EQ(started->service, service);
  EXPECT_EQ(status.state, ServiceState::Running);
  ASSERT_TRUE(status.pid.has_value());
  EXPECT_EQ(status.port, port);
  EXPECT_EQ(status.stdout_path, dir_ / "data" / "services" / "echo" / "stdout.log");
  EXPECT_EQ(status.health, HealthInfo{});
  // A start may return before the new process listens, so the test waits for the port before it
  // reads from it.
  ASSERT_TRUE(testing::wait_until([&] { return testing::accepts_connections(port); }));
  EXPECT_EQ(testing::read_from(port), "hello\n");

  // The marker on disk: nine keys in their order, what was started, health
  // unknown with the first check 30 s on, zero restart bookkeeping.
  const nlohmann::ordered_json doc = nlohmann::ordered_json::parse(read_file(marker_file("echo")));
  // ordered_json keeps keys in the order of the file, where plain json would sort them, so this
  // also checks the order in which they are written.
  std::vector<std::string> keys;
  for (const auto& item : doc.items()) keys.push_back(item.key());
  EXPECT_THAT(keys, ::testing::ElementsAre("service_name", "service_type", "service_runtime_hash", "process",
                                           "static_info", "health", "restart", "created_at", "updated_at"));
  EXPECT_EQ(doc["static_info"], nullptr);
  EXPECT_EQ(doc["restart"], nlohmann::ordered_json::parse(
                                R"({"count":0,"last_restart":null,"next_eligible":null,"consecutive_failures":0})"));
  Result<InstanceMarker> marker = store_->load_marker_from_file(marker_file("echo"));
  ASSERT_TRUE(marker.ok()) << marker.error();
  EXPECT_EQ(marker->service_type, "binary");
  EXPECT_EQ(marker->service_runtime_hash, service.calculate_runtime_hash());
  ASSERT_TRUE(marker->process.has_value());
  EXPECT_EQ(marker->process->pid, *status.pid);
  EXPECT_EQ(marker->process->port, port);
  EXPECT_EQ(marker->process->binary_path, extracted(service) / "bin" / "server");
  EXPECT_EQ(marker->process->env, service.config.binary()->env);
  EXPECT_EQ(marker->process->started_at, *status.started_at);
  EXPECT_EQ(marker->health.status, HealthStatus::unknown());
  EXPECT_EQ(marker->health.last_check, std::nullopt);
  ASSERT_TRUE(marker->health.next_check.has_value());
  const auto ahead = *marker->health.next_check - marker->created_at;
  // The bounds allow the marker to be created slightly after the moment from which the 30 s delay
  // is counted: created 0.2 s later, the gap is 29.8 s. A gap above 30 s would mean that the delay
  // was counted from a time after the creation.
  EXPECT_GT(ahead, 29s);
  EXPECT_LE(ahead, 30s);
  EXPECT_LE(marker->created_at, marker->updated_at);
  // Unpacking must keep the owner's execute bit, or the system would refuse to run the file.
  EXPECT_EQ(fs::status(extracted(service) / "bin" / "server").permissions() & fs::perms::owner_exec,
            fs::perms::owner_exec);

  // The service's own output, with its environment and working directory.
  const fs::path log = dir_ / "data" / "services" / "echo" / "stdout.log";
  // Waits until the last line has begun to appear, since output may reach the log file after the
  // port opens.
  ASSERT_TRUE(testing::wait_until([&] { return read_file(log).find("listening on") != std::string::npos; }));
  EXPECT_EQ(read_file(log), "greeting=hi cwd=" + (dir_ / "data" / "services" / "echo").string() + "\nlistening on " +
                                std::to_string(port) + "\n");

  // A restart ends the old group and starts a new one from the cache.
  const pid_t first_pid = static_cast<pid_t>(*status.pid);
  Result<ServiceInstance> restarted = restart(service);
  ASSERT_TRUE(restarted.ok()) << restarted.error();
  ASSERT_TRUE(restarted->status.pid.has_value());
  EXPECT_NE(*restarted->status.pid, *status.pid);
  // The first pid also names the first process group, so an empty result means that no member
  // survived the restart.
  EXPECT_THAT(testing::kill_leftovers(first_pid), IsEmpty());
  ASSERT_TRUE(testing::wait_until([&] { return testing::accepts_connections(port); }));
  EXPECT_EQ(archives_.requests().size(), 1u);
  EXPECT_EQ(store_->load_marker_from_file(marker_file("echo"))->process->pid, *restarted->status.pid);

  // Opened after the restart, whose own stop could log these same lines.
  CaptureSink logs;
  Result<void> stopped = stop(service);
  ASSERT_TRUE(stopped.ok()) << stopped.error();
  // Checked without a wait, since a stop must not report success before the port is free.
  EXPECT_TRUE(testing::port_bindable(port));
  EXPECT_FALSE(fs::exists(marker_file("echo")));
  EXPECT_THAT(testing::kill_leftovers(static_cast<pid_t>(*restarted->status.pid)), IsEmpty());
  EXPECT_TRUE(logs.contains(Level::Debug, "Stopping service 'echo' with timeout: service=2s, forced=30s, effective=2s"));
  EXPECT_TRUE(logs.contains(Level::Debug, "Port " + std::to_string(port) + " successfully released for service 'echo'"));
  EXPECT_TRUE(logs.contains(Level::Info, "Service 'echo' stopped successfully"));
}

TEST_F(ControllerTest, StaticServiceServesItsTreeRestartsAndStops) {
  const std::uint16_t port = testing::free_port();
  const std::string p = std::to_string(port);
  const Service service = web(port);
  CaptureSink logs;
  Result<ServiceInstance> started = start(service);
  ASSERT_TRUE(started.ok()) << started.error();
  EXPECT_EQ(started->service, service);
  EXPECT_EQ(started->status.state, ServiceState::Running);
  // The server runs inside this process, so there is no child pid to report and no output file to
  // name.
  EXPECT_EQ(started->status.pid, std::nullopt);
  EXPECT_EQ(started->status.port, port);
  EXPECT_EQ(started->status.stdout_path, std::nullopt);
  EXPECT_EQ(started->status.stderr_path, std::nullopt);
  EXPECT_EQ(started->status.health, HealthInfo{});
  EXPECT_EQ(started->status.restart, RestartInfo{});
  EXPECT_TRUE(logs.contains(Level::Info, "Starting static HTTP server for 'web' on port " + p + " at path '/'"));
  EXPECT_TRUE(logs.contains(Level::Info, "Static service 'web' started successfully on port " + p));
  EXPECT_TRUE(logs.contains(Level::Info, "Static server listening on http://0.0.0.0:" + p));
  EXPECT_TRUE(logs.contains(Level::Info, "Service 'web' started successfully"));

  // instance.json: no process record, the static record as started.
  const nlohmann::ordered_json doc = nlohmann::ordered_json::parse(read_file(marker_file("web")));
  EXPECT_EQ(doc["service_name"], "web");
  EXPECT_EQ(doc["service_type"], "static");
  EXPECT_EQ(doc["service_runtime_hash"], service.calculate_runtime_hash());
  EXPECT_EQ(doc["process"], nullptr);
  std::vector<std::string> keys;
  for (const auto& item : doc["static_info"].items()) keys.push_back(item.key());
  EXPECT_THAT(keys, ::testing::ElementsAre("port", "extracted_path", "root_path", "mounted_at"));
  EXPECT_EQ(doc["static_info"]["port"], port);
  EXPECT_EQ(doc["static_info"]["extracted_path"], extracted(service).string());
  EXPECT_EQ(doc["static_info"]["root_path"], "/");
  EXPECT_EQ(doc["health"]["status"], "unknown");
  EXPECT_EQ(doc["health"]["consecutive_failures"], 0);
  EXPECT_EQ(doc["health"]["last_check"], nullptr);
  Result<InstanceMarker> marker = store_->load_marker_from_file(marker_file("web"));
  ASSERT_TRUE(marker.ok()) << marker.error();
  ASSERT_TRUE(marker->static_info.has_value());
  // One timestamp serves both: the status repeats the marker's mount time instead of a second
  // reading of the clock.
  EXPECT_EQ(started->status.started_at, marker->static_info->mounted_at);
  // The first check is due at once without a delay.
  EXPECT_LE(*marker->health.next_check, marker->created_at);
  EXPECT_EQ(table_size(), 1u);

  const std::string base = "http://127.0.0.1:" + p;
  auto d = Downloader::with_timeout(5s).value();
  EXPECT_EQ(d.download_text_blocking(base + "/config.json").value(), R"({"api":"http://127.0.0.1:1/"})");
  EXPECT_EQ(d.download_text_blocking(base + "/app.js").value(), "console.log('web');\n");
  // The tree has no such path, so single-page mode must hand out index.html with a success status;
  // a 404 would come back from the downloader as an error.
  EXPECT_EQ(d.download_text_blocking(base + "/no/such/page").value(), read_file(extracted(service) / "index.html"));

  // A restart shuts the first server down and serves again from the cache
  // on the same port, under a new marker.
  logs.clear();
  Result<ServiceInstance> restarted = restart(service);
  ASSERT_TRUE(restarted.ok()) << restarted.error();
  EXPECT_EQ(restarted->status.state, ServiceState::Running);
  EXPECT_TRUE(logs.contains(Level::Info, "Restarting service: web"));
  EXPECT_TRUE(logs.contains(Level::Info, "Shutting down static service 'web' on port " + p));
  EXPECT_TRUE(logs.contains(Level::Debug, "Static server 'web' shut down cleanly"));
  EXPECT_TRUE(logs.contains(Level::Info, "Static server on 0.0.0.0:" + p + " shut down"));
  EXPECT_TRUE(logs.contains(Level::Debug, "Port " + p + " successfully released for service 'web'"));
  EXPECT_TRUE(logs.contains(Level::Debug, "Service 'web' already extracted at: " + extracted(service).string() +
                                              " (source hash: " + service.calculate_source_hash() + ")"));
  EXPECT_EQ(archives_.requests().size(), 1u);
  EXPECT_EQ(table_size(), 1u);
  // Equal times are allowed, as two starts close together may read the same clock value.
  EXPECT_GE(*restarted->status.started_at, *started->status.started_at);
  EXPECT_EQ(store_->load_marker_from_file(marker_file("web"))->static_info->mounted_at, *restarted->status.started_at);
  EXPECT_EQ(d.download_text_blocking(base + "/app.js").value(), "console.log('web');\n");

  Result<void> stopped = stop(service);
  ASSERT_TRUE(stopped.ok()) << stopped.error();
  EXPECT_TRUE(testing::port_bindable(port));
  EXPECT_FALSE(testing::accepts_connections(port));
  EXPECT_FALSE(fs::exists(marker_file("web")));
  EXPECT_EQ(table_size(), 0u);
}

TEST_F(ControllerTest, AHeldPortStopsTheStartBeforeAnyDownload) {
  // No marker records this port, so the controller has no service name to give and reports the
  // process that holds the port instead.
  testing::HeldPort unknown;
  Result<ServiceInstance> r = start(web(unknown.port()));
  ASSERT_FALSE(r.ok());
  // Held by this test itself: the refusal names it.
  EXPECT_THAT(r.error().to_string(),
              ::testing::StartsWith("Service 'web' error: Port " + std::to_string(unknown.port()) +
                                    " is already in use by an unknown process (pid " + std::to_string(::getpid()) +
                                    ": "));

  // A port that another service's marker records, held by that service.
  const std::uint16_t port = testing::free_port();
  ASSERT_TRUE(start(echo(port)).ok());
  ASSERT_TRUE(testing::wait_until([&] { return testing::accepts_connections(port); }));
  Result<ServiceInstance> clash = start(web(port));
  ASSERT_FALSE(clash.ok());
  // The echo marker records this port, so the refusal names the service and not a bare pid.
  EXPECT_EQ(clash.error().to_string(),
            "Service 'web' error: Port " + std::to_string(port) + " is already in use by service 'echo'");
  EXPECT_EQ(archives_.requests().size(), 1u);  // the echo service's archive only
  EXPECT_FALSE(fs::exists(marker_file("web")));
  ASSERT_TRUE(stop(echo(port)).ok());

  // A marker recording a port that nobody holds does not block a start.
  InstanceMarker ghost;
  // This marker claims the port that echo has just released. The start must ask who holds the port
  // now and not go by the record alone, or a stale marker would block the port for good.
  ghost.service_name = "ghost";
  ghost.service_type = "static";
  ghost.service_runtime_hash = "00";
  ghost.static_info = StaticInfo{port, dir_ / "nowhere", "/", utc_now()};
  ASSERT_TRUE(store_->save_blocking(ghost).ok());
  ASSERT_TRUE(start(web(port)).ok());
  ASSERT_TRUE(stop(web(port)).ok());
}

TEST_F(ControllerTest, AStopThatSeesThePortStillHeldKeepsTheMarkerForARetry) {
  // The static service ran in an earlier run of the application (a marker,
  // no server in the table); something else holds its port now. The port
  // wait's 5 seconds pass on a fake clock, the socket table is the real one;
  // a second a check keeps the real table's scans few on a busy machine.
  testing::FakePacer pacer;
  pacer.min_step = 1s;
  // A second controller over the same store and directories: it finds the marker saved below but
  // has no server of its own in the table, as after a restart of the application.
  auto controller = ServiceController::create(store_, dir_ / "data", dir_ / "cache", rt_.executor(),
                                              platform::default_system(), pacer);
  testing::HeldPort holder;
  const std::string p = std::to_string(holder.port());
  const Service service = web(holder.port());
  InstanceMarker earlier;
  earlier.service_name = "web";
  earlier.service_type = "static";
  earlier.service_runtime_hash = service.calculate_runtime_hash();
  earlier.static_info = StaticInfo{holder.port(), extracted(service), "/", utc_now()};
  ASSERT_TRUE(store_->save_blocking(earlier).ok());

  CaptureSink logs;
  Result<void> r = testing::run_async(rt_, controller->stop(service, 30s));
  ASSERT_FALSE(r.ok());
  // The test itself holds the port, so the wait runs its full 5 s and the error names this
  // process. The marker stays so that the next stop still knows which port to wait for.
  EXPECT_EQ(r.error().to_string(), "Service 'web' error: Port " + p + " not released after stop: Operation timed out: Port " +
                                       p + " not released after 5s (still owned by PID " +
                                       std::to_string(::getpid()) + "). Marker preserved for retry.");
  // A missing server is a warning and not an error, since the stop still has the port to wait for.
  EXPECT_TRUE(logs.contains(Level::Warn, "No static server handle found for service 'web' (may have already been stopped)"));
  EXPECT_TRUE(fs::exists(marker_file("web")));
  EXPECT_FALSE(logs.contains_text("stopped successfully"));

  // Once the port is free, the next stop starts again from the marker.
  holder.release();
  logs.clear();
  ASSERT_TRUE(testing::run_async(rt_, controller->stop(service, 30s)).ok());
  EXPECT_FALSE(fs::exists(marker_file("web")));
  // The retry ran from the preserved marker: without one, a stop that finds the port free logs a
  // different line.
  EXPECT_TRUE(logs.contains(Level::Info, "Service 'web' stopped successfully"));
}

TEST_F(ControllerTest, StartFailuresNameTheirCauseAndRecordNothing) {
  Service no_binary = echo(testing::free_port());
  no_binary.config.binary()->binary.reset();
  Service missing = echo(testing::free_port());
  missing.config.binary()->binary = "bin/absent";
  // The script exists, so the start gets past the check for a missing file. Joining an absolute
  // path to the unpacked directory yields the absolute path itself, which is why the start has to
  // test that the result still lies inside.
  Service outside = echo(testing::free_port());
  testing::write_file(dir_ / "outside.sh", "#!/bin/sh\n");
  outside.config.binary()->binary = (dir_ / "outside.sh").string();
  Service not_found = web(testing::free_port());
  not_found.source = archives_.url("/missing.zip");
  struct Case {
    Service service;
    std::string error;
  };
  const std::vector<Case> cases = {
      {no_binary, "Service 'echo' error: Binary service has no binary specified"},
      {missing, "File system error at '" + (extracted(missing) / "bin/absent").string() +
                    "': Binary 'bin/absent' not found"},
      {outside, "File system error at '" + (dir_ / "outside.sh").string() + "': Binary '" +
                    (dir_ / "outside.sh").string() + "' is outside the unpacked source"},
      {not_found, "Network error: HTTP 404 Not Found from '" + not_found.source + "'"},
  };
  for (const Case& c : cases) {
    Result<ServiceInstance> r = start(c.service);
    ASSERT_FALSE(r.ok()) << c.error;
    EXPECT_EQ(r.error().to_string(), c.error);
    // A marker left by a failed start would make a later stop look for a service that never ran.
    EXPECT_FALSE(fs::exists(marker_file(c.service.name))) << c.error;
  }
  EXPECT_EQ(table_size(), 0u);
}

TEST_F(ControllerTest, AMarkerThatCannotBeSavedStopsWhatWasStarted) {
  // A directory where the marker file belongs makes its rename fail.
  const std::uint16_t echo_port = testing::free_port();
  // The saved file is moved onto the marker's name, and a rename cannot replace a directory with a
  // file. The start therefore fails while recording a process that it has already launched.
  fs::create_directories(marker_file("echo") / "blocker");
  Result<ServiceInstance> binary = start(echo(echo_port));
  ASSERT_FALSE(binary.ok());
  EXPECT_EQ(binary.error().kind(), ErrorKind::FileSystem);
  EXPECT_THAT(binary.error().message(), HasSubstr("Failed to rename to "));
  // The launched process must be gone, as there is no marker by which a later stop could find it.
  EXPECT_TRUE(testing::port_bindable(echo_port));

  // A plain file where the service's directory belongs.
  const std::uint16_t web_port = testing::free_port();
  // Here the save fails earlier, when the service's directory is created, and a server already
  // started must be shut down and taken out of the table.
  testing::write_file(dir_ / "data" / "services" / "web", "");
  Result<ServiceInstance> served = start(web(web_port));
  ASSERT_FALSE(served.ok());
  EXPECT_EQ(served.error().kind(), ErrorKind::FileSystem);
  EXPECT_THAT(served.error().message(), HasSubstr("Failed to create service directory: "));
  EXPECT_TRUE(testing::port_bindable(web_port));
  EXPECT_EQ(table_size(), 0u);
}

TEST_F(ControllerTest, AServiceWithAnEnvironmentOfControlCharactersIsRecordedAndListed) {
  // 200 KiB of control characters, each written as six bytes in the marker.
  Service service = echo(testing::free_port());
  // Four variables of 50 KiB each, since Linux limits a single argument or environment string to
  // 128 KiB and the launch would fail with one of 200 KiB.
  for (int i = 0; i < 4; ++i) {
    service.config.binary()->env["CONTROL_" + std::to_string(i)] = std::string(50 * 1024, '\x01');
  }
  Result<ServiceInstance> started = start(service);
  ASSERT_TRUE(started.ok()) << started.error();
  EXPECT_GT(fs::file_size(marker_file("echo")), 1200u * 1000);

  // The next listing (as a discovery pass makes it) keeps the marker.
  Result<MarkerListing> listing = store_->list_markers_blocking(false);
  ASSERT_TRUE(listing.ok()) << listing.error();
  ASSERT_TRUE(listing.value()->contains("echo"));
  // The pid and the environment come back from the large file, so the listing must read it whole:
  // a size limit of 1 MB would lose the marker of a service that is still running.
  EXPECT_EQ(listing.value()->at("echo").process->pid, started->status.pid);
  EXPECT_EQ(listing.value()->at("echo").process->env, service.config.binary()->env);
  ASSERT_TRUE(stop(service).ok());
  EXPECT_FALSE(fs::exists(marker_file("echo")));
}

// A start whose result nobody looks at.
asio::awaitable<void> start_ignored(std::shared_ptr<ServiceController> controller, Service service) {
  (void)co_await controller->start(std::move(service));
}

// With no time at all the caller gives up at once. The arguments are taken by value, so the
// coroutine's frame owns them and does not depend on the caller's objects.
asio::awaitable<bool> start_abandoned(std::shared_ptr<ServiceController> controller, Service service) {
  co_return co_await runtime::with_timeout(0ns, start_ignored(std::move(controller), std::move(service)));
}

asio::awaitable<bool> start_while_locked(std::shared_ptr<ServiceController> controller, Service service,
                                         fs::path marker) {
  // Holding the name's lock first makes the start below wait for certain, so that it is still
  // pending when the 200 ms run out.
  Result<ServiceLock> held = co_await controller->lock_service(service.name);
  if (!held) co_return false;
  // The start waits for the name's lock; its caller gives up meanwhile.
  const bool finished = co_await runtime::with_timeout(200ms, start_ignored(controller, std::move(service)));
  // True means that the start was still waiting and had recorded nothing; the marker is looked for
  // while the lock is still held.
  co_return !finished && !std::filesystem::exists(marker);
}  // the lock is released here, and the start goes on

TEST_F(ControllerTest, AStartRunsToItsEndUnderTheNamesLockWhenItsCallerGivesUp) {
  const std::uint16_t port = testing::free_port();
  const Service service = web(port);
  EXPECT_TRUE(testing::run_async(rt_, start_while_locked(controller_, service, marker_file("web"))));
  // Nobody receives the start's result, so the marker and the open port are the signs that it
  // finished. Waiting for both keeps the stop below from running before there is a marker to work
  // from.
  ASSERT_TRUE(testing::wait_until([&] { return fs::exists(marker_file("web")) && testing::accepts_connections(port); }));
  ASSERT_TRUE(stop(service).ok());

  (void)testing::run_async(rt_, start_abandoned(controller_, service));
  // The return value of the abandoned call is ignored, since what counts is that the service comes
  // up although its caller allowed it no time.
  ASSERT_TRUE(testing::wait_until([&] { return fs::exists(marker_file("web")) && testing::accepts_connections(port); }));
  ASSERT_TRUE(stop(service).ok());
  EXPECT_TRUE(testing::port_bindable(port));
}

}  // namespace
}  // namespace zorvane::reconciler
