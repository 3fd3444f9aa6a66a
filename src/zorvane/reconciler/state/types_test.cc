/*
 * Checks the instance marker against known texts: its JSON form in both directions, the reader's
 * rules, validate and touch, and the printed forms of health records and actions. Two builders
 * return fresh markers that the tests may alter freely. The writer tests compare whole texts,
 * while the reader test writes the example marker out, edits that text one fragment at a time and
 * parses the result. A changed value or key order in the example therefore also touches its golden
 * file and the fragments in the reader's table.
 */
#include "zorvane/reconciler/state/types.h"

#include <gtest/gtest.h>

#include <functional>

#include "support/temp_dir.h"

namespace zorvane::reconciler {
namespace {

using testing::fixture_path;
using testing::read_file;

// Takes the value without looking at the failure, so the text must be a valid RFC 3339 literal.
Timestamp at(const char* text) { return parse_rfc3339(text).value(); }

// The example marker of a binary service after one failed health check.
InstanceMarker example_marker() {
  InstanceMarker m;
  m.service_name = "api";
  m.service_type = "binary";
  // The "required null" case of the reader test searches for the first four characters of this
  // hash, so a new value needs a new fragment there.
  m.service_runtime_hash = "3f0c9a71e25b48d60123456789abcdef0123456789abcdef0123456789abcdef";
  ProcessInfo p;
  p.pid = 48213;
  // The digits 8080 occur again in `args`; the port cases therefore search for the key with its
  // value, and the sequence case for the pid and port together.
  p.port = 8080;
  p.binary_path = "/var/cache/zorvane/services/api/1a2b3c4d5e6f7a8b/extracted/bin/api-server";
  p.env = {{"LOG_LEVEL", "info"}};
  p.args = {"--listen", "0.0.0.0:8080"};
  p.started_at = at("2025-03-04T09:15:27.482913Z");
  p.stdout_path = "/var/lib/zorvane/services/api/stdout.log";
  // Without a start stamp this is the last value of the process object, which lets the stamp cases
  // append their two keys directly after it.
  p.stderr_path = "/var/lib/zorvane/services/api/stderr.log";
  m.process = p;
  m.health.status = HealthStatus::unhealthy("Request timed out");
  // Kept different from the restart record's count of 0. Both records write a key
  // "consecutive_failures", and the case that drops it from the health record finds it by the
  // value 1.
  m.health.consecutive_failures = 1;
  m.health.last_check = at("2025-03-04T09:15:30.104322Z");
  m.health.next_check = at("2025-03-04T09:15:40.104322Z");
  m.created_at = at("2025-03-04T09:15:27.483107Z");
  // Written last in the marker, so the sequence cases find the end of the outer array by this time
  // followed by the closing bracket.
  m.updated_at = at("2025-03-04T09:15:30.105018Z");
  return m;
}

// A binary marker without port, environment or arguments, never checked, with
// restart bookkeeping that only another writer would leave.
InstanceMarker minimal_marker() {
  InstanceMarker m;
  m.service_name = "worker";
  m.service_type = "binary";
  m.service_runtime_hash = "9d2e";
  ProcessInfo p;
  p.pid = 7;
  // Holds quotes, which JSON must escape, and one letter of two UTF-8 bytes (CE B2), so the golden
  // comparison covers the escaping of paths as well as plain ones.
  p.binary_path = "/opt/worker \"\xCE\xB2\"";
  p.started_at = at("2025-03-04T09:15:27Z");
  p.stdout_path = "/d/services/worker/stdout.log";
  p.stderr_path = "/d/services/worker/stderr.log";
  m.process = p;
  m.health.next_check = at("2025-03-04T09:15:27.250Z");
  m.restart.count = 2;
  // One nanosecond past the full second takes nine fraction digits; a coarser time type or text
  // would lose it, and the marker read back would no longer be equal.
  m.restart.last_restart = at("2025-03-04T09:00:00.000000001Z");
  m.restart.next_eligible = at("2025-03-04T09:20:00Z");
  m.restart.consecutive_failures = 1;
  m.created_at = at("2025-03-04T09:15:27Z");
  m.updated_at = at("2025-03-04T09:15:31.120Z");
  return m;
}

// Unwraps the writer's result unchecked, so it suits only markers whose paths are valid UTF-8.
std::string pretty(const InstanceMarker& m) { return to_pretty_json(to_json(m).value(), 2); }

TEST(InstanceMarkerJson, PrettyFormMatchesTheGoldenFilesAndReadsBack) {
  const std::pair<const char*, InstanceMarker> cases[] = {
      {"reconciler/marker_example.json", example_marker()},
      {"reconciler/marker_minimal.json", minimal_marker()},
  };
  // The reader is given the golden text, not the text just written, so its half of the test does
  // not depend on the writer.
  for (const auto& [file, marker] : cases) {
    const std::string golden = read_file(fixture_path(file));
    // Stops the test at once, since an empty golden text would say nothing about the writer or the
    // reader.
    ASSERT_FALSE(golden.empty()) << file;
    EXPECT_EQ(pretty(marker), golden) << file;
    auto back = parse_instance_marker(golden);
    ASSERT_TRUE(back.ok()) << file << ": " << back.error().to_string();
    EXPECT_EQ(back.value(), marker) << file;
  }
}

TEST(InstanceMarkerJson, StaticMarkerWritesProcessAsNullAndHealthyWithoutReason) {
  InstanceMarker m;
  m.service_name = "web";
  m.service_type = "static";
  m.service_runtime_hash = "h";
  m.static_info = StaticInfo{3000, "/c/web/extracted", "/", at("2025-03-04T09:15:27.250Z")};
  m.health.status = HealthStatus::healthy();
  m.created_at = at("2025-03-04T09:15:27Z");
  m.updated_at = at("2025-03-04T09:15:27.000001Z");
  // The whole text is compared, which pins the key order too. The three times show how fractions
  // are written: none for a full second, three digits for 250 ms (".250") and six for one
  // microsecond (".000001").
  EXPECT_EQ(to_compact_json(to_json(m).value()),
            R"({"service_name":"web","service_type":"static","service_runtime_hash":"h","process":null,)"
            R"("static_info":{"port":3000,"extracted_path":"/c/web/extracted","root_path":"/",)"
            R"("mounted_at":"2025-03-04T09:15:27.250Z"},"health":{"status":"healthy","consecutive_failures":0,)"
            R"("last_check":null,"next_check":null},"restart":{"count":0,"last_restart":null,)"
            R"("next_eligible":null,"consecutive_failures":0},"created_at":"2025-03-04T09:15:27Z",)"
            R"("updated_at":"2025-03-04T09:15:27.000001Z"})");

  // An unhealthy status with an empty reason keeps its (empty) reason.
  HealthInfo h;
  h.status = HealthStatus::unhealthy("");
  // A health record holds no path, so its writer cannot fail and returns the JSON itself instead
  // of a Result.
  EXPECT_EQ(to_compact_json(to_json(h)),
            R"({"status":"unhealthy","status_reason":"","consecutive_failures":0,"last_check":null,"next_check":null})");
}

// Each setter spoils one path in a different way: FF and FE never occur in UTF-8, C3 opens a
// two-byte sequence that then ends, and ED A0 80 would encode a surrogate, which UTF-8 excludes.
TEST(InstanceMarkerJson, PathsThatAreNotUtf8CannotBeWritten) {
  for (auto set : std::initializer_list<std::function<void(InstanceMarker&)>>{
           [](InstanceMarker& m) { m.process->binary_path = "/bin/\xFF"; },
           [](InstanceMarker& m) { m.process->stdout_path = "/log/\xC3"; },
           [](InstanceMarker& m) { m.process->stderr_path = "/log/\xED\xA0\x80"; },
           [](InstanceMarker& m) {
             // The marker now has both a process and static information, which validate would
             // refuse. The expected failure is still the one about the path, so writing must not
             // depend on validity.
             m.static_info = StaticInfo{1, "/x/\xFE", "/", {}};
           }}) {
    // A fresh marker for each setter keeps the bad path of one round from causing the failure
    // expected in the next.
    InstanceMarker m = example_marker();
    set(m);
    auto json = to_json(m);
    ASSERT_FALSE(json.ok());
    EXPECT_EQ(json.error().to_string(), "Serialization error: path contains invalid UTF-8 characters");
  }
}

// Turns every record object of a marker document into its sequence form (the
// values without keys), except the health object.
OrderedJson as_sequence(const OrderedJson& object) {
  // Position replaces the key in this form, so the values must come out in the order the writer
  // gave them: a process starting {"pid":48213,"port":8080 becomes [48213,8080.
  OrderedJson out = OrderedJson::array();
  for (const auto& [key, value] : object.items()) {
    // Health stays an object because the reader refuses it as an array, and "env" because it is a
    // map whose keys are data. Arrays such as "args" are not objects and pass through unchanged.
    const bool record = value.is_object() && key != "health" && key != "env";
    out.push_back(record ? as_sequence(value) : value);
  }
  return out;
}

TEST(InstanceMarkerReader, AppliesTheRecordRules) {
  // The documents to edit come from the writer in compact form, so the fragments below must be
  // spelled without spaces and with the writer's key order.
  const OrderedJson example = to_json(example_marker()).value();
  const std::string object = to_compact_json(example);
  const std::string sequence = to_compact_json(as_sequence(example));
  const std::string health = R"("health":)" + to_compact_json(example["health"]);
  // Written by hand, so it has to equal what the writer gives for the example's status and reason;
  // several cases replace this whole pair of keys.
  const std::string status = R"("status":"unhealthy","status_reason":"Request timed out")";

  // Each case edits one form of the example document: the first occurrence of
  // `from` becomes `to`; an empty `from` replaces the whole text.
  enum Form { Object, Sequence };
  // A row that expects a failure leaves `check` out, and the loop would not call it there; a row
  // that expects success may use it to look at the marker read.
  struct Case {
    const char* name;
    Form form;
    std::string from, to;
    std::string error;  // a part of the failure text; empty: reads
    std::function<void(const InstanceMarker&)> check = nullptr;
  };
  auto equals_example = [](const InstanceMarker& m) { EXPECT_EQ(m, example_marker()); };
  const Case cases[] = {
      {"example", Object, "", object, "", equals_example},
      {"duplicate key", Object, R"("service_type":"binary")", R"("service_type":"binary","service_type":"binary")",
       "duplicate field `service_type`"},
      {"duplicate nested key", Object, R"("pid":48213)", R"("pid":48213,"pid":1)", "duplicate field `pid`"},
      {"missing updated_at", Object, R"(,"updated_at":"2025-03-04T09:15:30.105018Z")", "",
       "missing field `updated_at`"},
      {"missing restart", Object,
       R"("restart":{"count":0,"last_restart":null,"next_eligible":null,"consecutive_failures":0},)", "",
       "missing field `restart`"},
      {"required null", Object, R"("service_runtime_hash":"3f0c)", R"("service_runtime_hash":null,"x":"3f0c)",
       "invalid type: null, expected a string"},
      {"process absent", Object, R"("process":{)", R"("unused":{)", "",
       [](const InstanceMarker& m) { EXPECT_FALSE(m.process.has_value()); }},
      {"port null", Object, R"("port":8080)", R"("port":null)", "",
       [](const InstanceMarker& m) { EXPECT_FALSE(m.process->port.has_value()); }},
      {"healthy with a reason", Object, status, R"("status":"healthy","status_reason":"x")", "expected null"},
      {"healthy with a null reason", Object, status, R"("status":"healthy","status_reason":null)", "",
       [](const InstanceMarker& m) { EXPECT_EQ(m.health.status, HealthStatus::healthy()); }},
      {"unhealthy without a reason", Object, status, R"("status":"unhealthy")", "missing field `status_reason`"},
      {"unhealthy with a null reason", Object, status, R"("status":"unhealthy","status_reason":null)",
       "invalid type: null, expected a string"},
      {"reason before status", Object, status, R"("status_reason":"Request timed out","x":1,"status":"unhealthy")", "",
       equals_example},
      {"status twice", Object, status, status + R"(,"status":"healthy")", "duplicate field `status`"},
      {"capital status", Object, status, R"("status":"Healthy")", "unknown variant `Healthy`"},
      {"numeric status", Object, status, R"("status":1)", "invalid type: integer `1`"},
      {"no status", Object, status, R"("other":1)", "missing field `status`"},
      {"health without failures", Object, R"("consecutive_failures":1,)", "", "missing field `consecutive_failures`"},
      {"health as an array", Object, health, R"("health":["unhealthy","Request timed out",1,null,null])",
       "invalid type: sequence, expected struct HealthInfo"},
      {"unknown keys at every level", Object, R"("pid":48213)", R"("pid":48213,"extra":[1,{"a":null}])", "",
       equals_example},
      {"env key twice keeps the later value", Object, R"("LOG_LEVEL":"info")",
       R"("LOG_LEVEL":"info","LOG_LEVEL":"debug")", "",
       [](const InstanceMarker& m) { EXPECT_EQ(m.process->env.at("LOG_LEVEL"), "debug"); }},
      {"env value not a string", Object, R"("LOG_LEVEL":"info")", R"("LOG_LEVEL":3)", "invalid type: integer `3`"},
      {"port 65536", Object, R"("port":8080)", R"("port":65536)", "invalid value: integer `65536`, expected u16"},
      {"port -1", Object, R"("port":8080)", R"("port":-1)", "invalid value: integer `-1`, expected u16"},
      {"pid above u32", Object, R"("pid":48213)", R"("pid":4294967296)", "expected u32"},
      {"count 1.0", Object, R"("count":0)", R"("count":1.0)", "invalid type: floating point `1`, expected u32"},
      {"offset time", Object, R"("created_at":"2025-03-04T09:15:27.483107Z")",
       R"("created_at":"2025-03-04T11:15:27+02:00")", "",
       [](const InstanceMarker& m) { EXPECT_EQ(to_json(m).value()["created_at"], "2025-03-04T09:15:27Z"); }},
      {"times of years 1 and 9999", Object, R"("created_at":"2025-03-04T09:15:27.483107Z")",
       R"("created_at":"0001-01-01T00:00:00Z")", "",
       [](const InstanceMarker& m) {
         // The low end of the range came in through the edited text; the high end is set in memory
         // below and then taken through the writer and the reader.
         OrderedJson written = to_json(m).value();
         EXPECT_EQ(written["created_at"], "0001-01-01T00:00:00Z");
         InstanceMarker far = m;
         // The largest time must come out as the last nanosecond of year 9999, the last year that
         // four digits can hold, and must read back as the same value.
         far.health.next_check = far.restart.next_eligible = Timestamp::max();
         written = to_json(far).value();
         EXPECT_EQ(written["health"]["next_check"], "9999-12-31T23:59:59.999999999Z");
         EXPECT_EQ(parse_instance_marker(to_compact_json(written)).value(), far);
       }},
      {"time that does not parse", Object, R"("created_at":"2025-03-04T09:15:27.483107Z")",
       R"("created_at":"yesterday")", "date-time"},
      {"capital type reads", Object, R"("service_type":"binary")", R"("service_type":"Binary")", "",
       [](const InstanceMarker& m) { EXPECT_EQ(m.service_type, "Binary"); }},
      {"trailing characters", Object, "", object + " x", "expected end of input"},
      {"empty text", Object, "", "", "unexpected end of input"},
      {"not a record", Object, "", "\"api\"", "expected struct InstanceMarker"},
      {"a start stamp, written back after the other keys", Object, R"(/api/stderr.log")",
       R"(/api/stderr.log","start_ticks":8640000,"boot_id":"6f2a9c1e-0b4d-4c57-9e2f-3a8d1b7c5e90")", "",
       [](const InstanceMarker& m) {
         // Guards the dereference that follows. A failed assertion leaves only this lambda, so the
         // loop still goes on to the remaining cases.
         ASSERT_TRUE(m.process->start_stamp.has_value());
         EXPECT_EQ(*m.process->start_stamp,
                   (platform::StartStamp{8640000, "6f2a9c1e-0b4d-4c57-9e2f-3a8d1b7c5e90"}));
         // The boot id must be followed by a line break and no comma, which proves that the two
         // stamp keys end the process object.
         const std::string written = pretty(m);
         EXPECT_NE(written.find("\"stderr_path\": \"/var/lib/zorvane/services/api/stderr.log\",\n"
                                "    \"start_ticks\": 8640000,\n"
                                "    \"boot_id\": \"6f2a9c1e-0b4d-4c57-9e2f-3a8d1b7c5e90\"\n"),
                   std::string::npos)
             << written;
         EXPECT_EQ(parse_instance_marker(written).value(), m);
       }},
      {"start ticks without a boot id are no stamp", Object, R"(/api/stderr.log")",
       R"(/api/stderr.log","start_ticks":8640000,"boot_id":null)", "", equals_example},
      {"start ticks not a number", Object, R"(/api/stderr.log")", R"(/api/stderr.log","start_ticks":"x")",
       "invalid type: string"},
      {"nine values", Sequence, "", sequence, "", equals_example},
      {"eight values", Sequence, R"(,"2025-03-04T09:15:30.105018Z"])", "]",
       "invalid length 8, expected struct InstanceMarker with 9 elements"},
      {"ten values", Sequence, R"("2025-03-04T09:15:30.105018Z"])", R"("2025-03-04T09:15:30.105018Z",null])",
       "invalid length 10, expected struct InstanceMarker with 9 elements"},
      {"seven process values", Sequence, "[48213,8080,", "[48213,",
       "invalid length 7, expected struct ProcessInfo with 8 elements"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = c.to;
    // With an empty `from` the text is already complete: the row's `to` is parsed as it stands,
    // even when it is empty too.
    if (!c.from.empty()) {
      text = c.form == Object ? object : sequence;
      const auto pos = text.find(c.from);
      // A fragment that no longer occurs in the example ends the whole test here, before replace
      // is called with a position that is not in the text.
      ASSERT_NE(pos, std::string::npos) << c.from;
      // Only the first match is edited, and the lengths may differ. For "eight values" the comma,
      // the last time and the bracket become a lone bracket, which takes the ninth value out of
      // the array.
      text.replace(pos, c.from.size(), c.to);
    }
    // Parsing does not validate, which is why the row with the type "Binary" is expected to read.
    auto r = parse_instance_marker(text);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().to_string() << "\n" << text;
      if (c.check) c.check(r.value());
    } else {
      ASSERT_FALSE(r.ok()) << text;
      // The text is searched rather than compared whole, so a row names just the part of the
      // message it is about.
      EXPECT_NE(r.error().to_string().find(c.error), std::string::npos) << r.error().to_string();
    }
  }
}

TEST(InstanceMarker, ValidateReportsTheFirstFailingCheck) {
  // Default records are enough, since these checks depend on whether a record is present and not
  // on what it holds.
  const ProcessInfo process;
  const StaticInfo static_info;
  struct Case {
    std::string type, name, hash;
    bool has_process, has_static;
    const char* expected;  // nullptr: valid
    bool is_binary, is_static;
  };
  const Case cases[] = {
      {"binary", "api", "h", true, false, nullptr, true, false},
      {"static", "web", "h", false, true, nullptr, false, true},
      {"Binary", "api", "h", true, false, "Invalid service_type: 'Binary'. Must be 'binary' or 'static'", false, false},
      {"", "", "", false, false, "Invalid service_type: ''. Must be 'binary' or 'static'", false, false},
      {"binary", "api", "h", false, false, "Binary service missing process information", false, false},
      {"static", "web", "h", true, false, "Static service missing static information", false, false},
      {"binary", "api", "h", true, true, "Service cannot have both process and static information", true, false},
      {"static", "web", "h", true, true, "Service cannot have both process and static information", false, true},
      {"binary", "", "", true, false, "Service name cannot be empty", true, false},
      {"static", "web", "", false, true, "Service runtime hash cannot be empty", false, true},
  };
  // Rows with several faults pin the order of the checks: with everything empty the type is
  // reported, and with name and hash both empty the name is.
  for (const Case& c : cases) {
    InstanceMarker m;
    m.service_type = c.type;
    m.service_name = c.name;
    m.service_runtime_hash = c.hash;
    if (c.has_process) m.process = process;
    if (c.has_static) m.static_info = static_info;
    const auto why = m.validate();
    if (c.expected == nullptr) {
      // The message is evaluated only when the expectation fails, and then `why` holds a text, so
      // the dereference is sound.
      EXPECT_FALSE(why.has_value()) << *why;
    } else {
      // The substitute text makes a marker wrongly taken as valid show up as a readable mismatch.
      EXPECT_EQ(why.value_or("(valid)"), c.expected);
    }
    // Asked for invalid markers as well: with both records present validate fails, yet the marker
    // still counts as the kind its type names.
    EXPECT_EQ(m.is_binary(), c.is_binary) << c.type;
    EXPECT_EQ(m.is_static(), c.is_static) << c.type;
  }
}

TEST(InstanceMarker, TouchStampsOnlyUpdatedAt) {
  InstanceMarker m = example_marker();
  // Taken before the call as a lower bound; equality is allowed because the clock may not advance
  // between the two readings.
  const Timestamp before = utc_now();
  m.touch();
  EXPECT_GE(m.updated_at, before);
  InstanceMarker expected = example_marker();
  // Copying the new stamp into an untouched example lets one comparison prove that no other field
  // changed.
  expected.updated_at = m.updated_at;
  EXPECT_EQ(m, expected);
}

TEST(PrintedForms, HealthInfoAndActionsReadAsTheLogsShowThem) {
  HealthInfo h;
  EXPECT_EQ(h.debug_string(), "HealthInfo { status: Unknown, consecutive_failures: 0, last_check: None, next_check: None }");
  h.status = HealthStatus::unhealthy("connect \"refused\"\n");
  h.consecutive_failures = 3;
  h.last_check = at("2025-03-04T09:15:30Z");
  h.next_check = at("2025-03-04T09:15:40.104322Z");
  // In these raw literals a backslash is part of the text, so the quotes in the reason must be
  // printed escaped and its line break as a backslash and the letter n.
  EXPECT_EQ(h.debug_string(),
            R"(HealthInfo { status: Unhealthy("connect \"refused\"\n"), consecutive_failures: 3, )"
            R"(last_check: Some(2025-03-04T09:15:30Z), next_check: Some(2025-03-04T09:15:40.104322Z) })");
  EXPECT_EQ(HealthStatus::healthy().debug_string(), "Healthy");

  // Lists each enumerator by hand, so a new action is not covered until it gets a row here.
  const std::pair<ReconcileAction, const char*> actions[] = {{ReconcileAction::Start, "Start"},
                                                             {ReconcileAction::Stop, "Stop"},
                                                             {ReconcileAction::Restart, "Restart"},
                                                             {ReconcileAction::HealthCheck, "HealthCheck"},
                                                             {ReconcileAction::Nothing, "Nothing"}};
  for (const auto& [action, name] : actions) EXPECT_EQ(to_string(action), name);
}

}  // namespace
}  // namespace zorvane::reconciler
