/*
 * Checks the component schemas of the reconciler's state types from three sides: against golden
 * JSON text, by the other schemas each one appends to a list, and against the keys the JSON
 * writers really produce. The first two tests walk the table of names and composers built by
 * entries_of, so a type added there also needs a golden file of the same name. The third builds
 * one full and one default record per type and compares their keys with the schema.
 */
#include "zorvane/reconciler/state/state_schemas.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>

#include "support/json_keys.h"
#include "support/temp_dir.h"
#include "zorvane/manifest/manifest_schemas.h"

namespace zorvane::schema {
using manifest::Service;

namespace {

using testing::fixture_path;
using testing::read_file;
namespace r = reconciler;

using Entry = std::pair<std::string, std::function<Json()>>;

template <class... T>
std::vector<Entry> entries_of() {
  // The pack expands to one entry per type, in argument order; compose is stored as a function and
  // runs when a test calls it.
  return {Entry{std::string(Component<T>::name), Component<T>::compose}...};
}

const std::vector<Entry>& components() {
  static const std::vector<Entry> all =
      entries_of<r::ServiceState, r::ReconcilerStatusEnum, r::LogSource, r::HealthStatus, r::HealthInfo,
                 r::RestartInfo, r::ServiceStatus, r::ServiceInstance, r::ReconcilerStatus, r::LogEntry>();
  return all;
}

TEST(StatusSchemas, MatchTheGoldenFiles) {
  for (const auto& [name, compose] : components()) {
    const std::string golden = read_file(fixture_path("reconciler/schemas/" + name + ".json"));
    ASSERT_FALSE(golden.empty()) << name;
    // The golden text is JSON indented by two spaces with one final newline, which dump does not
    // add.
    EXPECT_EQ(compose().dump(2) + "\n", golden) << name;
  }
}

TEST(StatusSchemas, ListWhatTheyReferToAfterWhatTheListHolds) {
  using Names = std::vector<std::string>;
  SchemaList service_list;
  Component<Service>::schemas(service_list);
  Names service_refs;
  for (const auto& [name, schema] : service_list) service_refs.push_back(name);

  // Direct references come first, then what Service refers to, then what ServiceStatus refers to.
  // Service's part is taken from its own list, so a new manifest schema needs no edit here.
  Names instance = {"Service", "ServiceStatus"};
  instance.insert(instance.end(), service_refs.begin(), service_refs.end());
  for (const char* n : {"ServiceState", "HealthInfo", "RestartInfo", "HealthStatus"}) instance.push_back(n);

  const std::pair<std::function<void(SchemaList&)>, Names> lists[] = {
      {Component<r::ServiceStatus>::schemas, {"ServiceState", "HealthInfo", "RestartInfo", "HealthStatus"}},
      {Component<r::ServiceInstance>::schemas, instance},
      {Component<r::HealthInfo>::schemas, {"HealthStatus"}},
      {Component<r::ReconcilerStatus>::schemas, {"ReconcilerStatusEnum"}},
      {Component<r::LogEntry>::schemas, {"LogSource"}},
  };
  std::map<std::string, Json> composed;
  for (const auto& [name, compose] : components()) composed[name] = compose();
  // Service and its references are not in components(), so they are added by hand; without them
  // composed.at below would throw.
  composed["Service"] = Component<Service>::compose();
  for (const auto& [name, schema] : service_list) composed[name] = schema;

  for (const auto& [append, expected] : lists) {
    // An entry already in the list shows that appending keeps it in front; the loop skips it by
    // starting at 1.
    SchemaList list{{"Existing", Json::object()}};
    append(list);
    Names appended;
    for (std::size_t i = 1; i < list.size(); ++i) {
      appended.push_back(list[i].first);
      EXPECT_EQ(list[i].second, composed.at(list[i].first)) << list[i].first;
    }
    EXPECT_EQ(list.front().first, "Existing");
    EXPECT_EQ(appended, expected);
  }
}

std::vector<std::string> sorted(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  return names;
}

// Each status record's schema describes every key its writer can write
// (`full` sets every optional field) and requires exactly the keys a record
// with nothing set writes with a value.
TEST(StatusSchemas, DescribeEveryKeyTheirRecordWritesAndRequireTheKeysAlwaysGiven) {
  const Timestamp at = parse_rfc3339("2025-03-04T09:15:27Z").value();
  r::ServiceStatus status;
  status.pid = 4242;
  status.port = 8080;
  status.started_at = at;
  status.stopped_at = at;
  status.error_message = "boom";
  // Without the two log paths their keys would be missing from the JSON, not null like the other
  // absent optionals.
  status.stdout_path = "/d/out.log";
  status.stderr_path = "/d/err.log";
  r::ReconcilerStatus reconciler;
  reconciler.manifest_version = "1.2.0";
  reconciler.last_reconciliation_at = at;
  reconciler.next_reconciliation_at = at;

  struct Case {
    std::string name;
    Json schema;
    OrderedJson full, empty;
  };
  const Case cases[] = {
      {"ServiceStatus", Component<r::ServiceStatus>::compose(), r::to_json(status).value(),
       r::to_json(r::ServiceStatus{}).value()},
      {"ReconcilerStatus", Component<r::ReconcilerStatus>::compose(), r::to_json(reconciler),
       r::to_json(r::ReconcilerStatus{})},
      {"LogEntry", Component<r::LogEntry>::compose(), r::to_json(r::LogEntry{at, "info", "ready", r::LogSource::Stdout}),
       r::to_json(r::LogEntry{})},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(testing::schema_properties(c.schema), sorted(testing::json_keys(c.full))) << c.name;
    // Compared unsorted, so the required list must follow the writing order. For ReconcilerStatus
    // that is "status" and then the eight services_ counters.
    EXPECT_EQ(testing::schema_required(c.schema), testing::json_keys(c.empty, true)) << c.name;
  }
}

}  // namespace
}  // namespace zorvane::schema
