/*
 * Pins the JSON text of the status records: statuses built from markers and from process
 * information, a service instance, the reconciler's status and log entries. Small helpers supply a
 * process with fixed values and write a status in compact form. Most expectations are whole
 * strings, so key order counts, and so does the difference between a null value and a key left
 * out.
 */
#include "zorvane/reconciler/state/status.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zorvane::reconciler {
using manifest::Service;
using manifest::ServiceConfig;

namespace {

// Unwraps the parse result unchecked, so pass only well-formed RFC 3339 text.
Timestamp at(const char* text) { return parse_rfc3339(text).value(); }

// Only the port varies between callers. The other values reappear in the expected strings, except
// binary_path, which a status does not carry.
ProcessInfo process(std::optional<std::uint16_t> port) {
  ProcessInfo p;
  p.pid = 4242;
  p.port = port;
  p.binary_path = "/c/bin/api";
  p.started_at = at("2025-03-04T09:15:27.482913Z");
  p.stdout_path = "/d/services/api/stdout.log";
  p.stderr_path = "/d/services/api/stderr.log";
  return p;
}

// Use it only for statuses whose log paths are valid UTF-8, since the result of to_json is
// unwrapped without a check.
std::string compact(const ServiceStatus& s) { return to_compact_json(to_json(s).value()); }

// There is a comma between the two records but none after them, so a case can append either the
// closing brace or the log path keys.
constexpr const char* kDefaultHealthAndRestart =
    R"("health":{"status":"unknown","consecutive_failures":0,"last_check":null,"next_check":null},)"
    R"("restart":{"count":0,"last_restart":null,"next_eligible":null,"consecutive_failures":0})";

// The markers set no service name, type or runtime hash, because from_marker does not look at
// them.
TEST(ServiceStatus, FromMarkerTakesProcessFirstThenStaticInformation) {
  InstanceMarker unhealthy_binary;
  unhealthy_binary.process = process(8080);
  // An unhealthy status carries a reason, so this is the one case whose JSON has "status_reason",
  // directly after the health status.
  unhealthy_binary.health.status = HealthStatus::unhealthy("Request timed out");
  unhealthy_binary.health.consecutive_failures = 4;
  unhealthy_binary.restart.count = 2;

  InstanceMarker static_marker;
  // With no process, pid becomes null while both log path keys disappear. The mount time turns
  // into started_at and keeps its three fraction digits, .250.
  static_marker.static_info = StaticInfo{3000, "/c/web", "/", at("2025-03-04T09:15:27.250Z")};

  // There is no static information to fall back on either, so the port has to come out as null.
  InstanceMarker binary_without_port;
  binary_without_port.process = process(std::nullopt);

  InstanceMarker both;  // invalid, but read all the same: the process wins, the static port fills in
  both.process = process(std::nullopt);
  // The mount time differs from the process's start time, so the expected started_at of .482913
  // shows that the process's time was taken.
  both.static_info = StaticInfo{3000, "/c/web", "/", at("2025-03-04T09:15:27.250Z")};

  const std::pair<InstanceMarker, std::string> cases[] = {
      {unhealthy_binary,
       R"({"state":"Running","pid":4242,"port":8080,"started_at":"2025-03-04T09:15:27.482913Z","stopped_at":null,)"
       R"("error_message":null,"health":{"status":"unhealthy","status_reason":"Request timed out",)"
       R"("consecutive_failures":4,"last_check":null,"next_check":null},"restart":{"count":2,"last_restart":null,)"
       R"("next_eligible":null,"consecutive_failures":0},"stdout_path":"/d/services/api/stdout.log",)"
       R"("stderr_path":"/d/services/api/stderr.log"})"},
      {static_marker,
       std::string(R"({"state":"Running","pid":null,"port":3000,"started_at":"2025-03-04T09:15:27.250Z",)"
                   R"("stopped_at":null,"error_message":null,)") +
           kDefaultHealthAndRestart + "}"},
      {binary_without_port,
       std::string(R"({"state":"Running","pid":4242,"port":null,"started_at":"2025-03-04T09:15:27.482913Z",)"
                   R"("stopped_at":null,"error_message":null,)") +
           kDefaultHealthAndRestart +
           R"(,"stdout_path":"/d/services/api/stdout.log","stderr_path":"/d/services/api/stderr.log"})"},
      {both,
       std::string(R"({"state":"Running","pid":4242,"port":3000,"started_at":"2025-03-04T09:15:27.482913Z",)"
                   R"("stopped_at":null,"error_message":null,)") +
           kDefaultHealthAndRestart +
           R"(,"stdout_path":"/d/services/api/stdout.log","stderr_path":"/d/services/api/stderr.log"})"},
  };
  for (const auto& [marker, expected] : cases) EXPECT_EQ(compact(ServiceStatus::from_marker(marker)), expected);
}

TEST(ServiceStatus, FromProcessInfoUsesTheGivenPortAndDefaultRecords) {
  // The process has port 8080 but the given port is none, and the status must show null: the
  // process's own port is no fallback here, in contrast to from_marker.
  const ServiceStatus s = ServiceStatus::from_process_info(process(8080), std::nullopt);
  EXPECT_EQ(compact(s), std::string(R"({"state":"Running","pid":4242,"port":null,)"
                                    R"("started_at":"2025-03-04T09:15:27.482913Z","stopped_at":null,)"
                                    R"("error_message":null,)") +
                            kDefaultHealthAndRestart +
                            R"(,"stdout_path":"/d/services/api/stdout.log","stderr_path":"/d/services/api/stderr.log"})");
  // The reverse case: the given 9000 is used although the process has no port.
  EXPECT_EQ(ServiceStatus::from_process_info(process(std::nullopt), 9000).port, 9000);

  ServiceStatus bad = s;
  // The byte 0xFF cannot occur in UTF-8. Setting the path succeeds, and the failure appears only
  // when the status is written.
  bad.stderr_path = "/d/\xFF.log";
  auto json = to_json(bad);
  // Has to stop the test on failure, because the next line reads the error.
  ASSERT_FALSE(json.ok());
  EXPECT_EQ(json.error().message(), "path contains invalid UTF-8 characters");
}

TEST(ServiceInstance, WritesTheServiceKeysFlatThenStatusLast) {
  Service service;
  service.name = "api";
  service.label = "Api";
  service.source = "https://example.invalid/api.tar.gz";
  service.config.value = ServiceConfig::Binary{};  // no port, no binary entry
  ServiceInstance instance{service, ServiceStatus{}};
  instance.status.error_message = "boom";

  const OrderedJson written = to_json(instance).value();
  std::vector<std::string> keys;
  for (const auto& [key, value] : written.items()) keys.push_back(key);
  // The unset port and binary entry of the service leave no key at the top level, whereas the
  // status below writes its unset port as null.
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "label", "source", "resources", "health_check", "restart",
                                            "shutdown_timeout", "type", "env", "args", "status"}));
  EXPECT_EQ(written["restart"], to_json(service.restart));  // the policy; the bookkeeping is in "status"
  EXPECT_EQ(to_compact_json(written["status"]),
            std::string(R"({"state":"Stopped","pid":null,"port":null,"started_at":null,"stopped_at":null,)"
                        R"("error_message":"boom",)") +
                kDefaultHealthAndRestart + "}");
}

TEST(ReconcilerStatusAndLogEntry, WriteTheirKeysInFieldOrder) {
  // A default record shows that absent optionals are written as null and that counters are written
  // even when they are 0.
  ReconcilerStatus idle;
  EXPECT_EQ(to_compact_json(to_json(idle)),
            R"({"status":"stopped","manifest_version":null,"last_reconciliation_at":null,)"
            R"("next_reconciliation_at":null,"services_total":0,"services_running":0,"services_stopped":0,)"
            R"("services_failed":0,"services_starting":0,"services_downloading":0,"services_initializing":0,)"
            R"("services_not_supported":0})");

  ReconcilerStatus busy;
  busy.status = ReconcilerStatusEnum::Running;
  busy.manifest_version = "1.2.0";
  // Whole seconds are written without a fraction.
  busy.last_reconciliation_at = at("2025-03-04T09:15:27Z");
  busy.next_reconciliation_at = at("2025-03-04T09:15:32Z");
  busy.services_total = 3;
  busy.services_running = 2;
  busy.services_stopped = 1;
  EXPECT_EQ(to_compact_json(to_json(busy)),
            R"({"status":"running","manifest_version":"1.2.0","last_reconciliation_at":"2025-03-04T09:15:27Z",)"
            R"("next_reconciliation_at":"2025-03-04T09:15:32Z","services_total":3,"services_running":2,)"
            R"("services_stopped":1,"services_failed":0,"services_starting":0,"services_downloading":0,)"
            R"("services_initializing":0,"services_not_supported":0})");

  // The first message holds quotation marks, which must come out escaped, and its time has a
  // fraction of .000001, whose leading zeros must survive.
  const std::pair<LogEntry, const char*> entries[] = {
      {{at("2025-03-04T09:15:27.000001Z"), "error", "bad \"thing\"", LogSource::Stderr},
       R"({"timestamp":"2025-03-04T09:15:27.000001Z","level":"error","message":"bad \"thing\"","source":"stderr"})"},
      {{at("2025-03-04T09:15:27Z"), "info", "ready", LogSource::Stdout},
       R"({"timestamp":"2025-03-04T09:15:27Z","level":"info","message":"ready","source":"stdout"})"},
  };
  for (const auto& [entry, expected] : entries) EXPECT_EQ(to_compact_json(to_json(entry)), expected);
  // Neither entry above has System as its source, so its text is checked directly.
  EXPECT_EQ(to_string(LogSource::System), "system");
}

}  // namespace
}  // namespace zorvane::reconciler
