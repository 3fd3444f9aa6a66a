/*
 * Holds the status schemas to two standards: their exact JSON, with the list of components they
 * refer to, and the keys that the to_json writers produce. The second check catches a field added
 * to a writer but not to its schema, or the reverse, which a fixed expected text alone would not
 * tie together.
 */
#include "zorvane/orchestrator/orchestrator_schemas.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "support/json_keys.h"
#include "zorvane/manifest/manifest_schemas.h"
#include "zorvane/reconciler/state/state_schemas.h"

namespace zorvane::schema {
namespace {

TEST(OrchestratorStatusSchemas, ComposeTheDocumentAndListWhatTheyReferTo) {
  // The expected texts are parsed before comparing, so their spacing does not count, but the order
  // inside the required and enum arrays does.
  const std::pair<Json, const char*> cases[] = {
      {Component<orchestrator::OrchestratorStatusEnum>::compose(),
       R"({"type":"string","description":"Orchestrator status enum","enum":["running","stopped"]})"},
      {Component<orchestrator::HostInfo>::compose(),
       R"({"type":"object","description":"Host information","required":["platform","arch","lan_ip"],)"
       R"("properties":{"arch":{"type":"string"},"lan_ip":{"type":"string"},"platform":{"type":"string"}}})"},
      {Component<orchestrator::OrchestratorStatus>::compose(),
       R"({"type":"object","description":"Orchestrator status information",)"
       R"("required":["status","version","started_at","host","reconciler","manifest_refresh_enabled"],)"
       R"("properties":{"host":{"$ref":"#/components/schemas/HostInfo"},)"
       R"("last_manifest_refresh_at":{"type":["string","null"],"format":"date-time"},)"
       R"("manifest_refresh_enabled":{"type":"boolean"},)"
       R"("next_manifest_refresh_at":{"type":["string","null"],"format":"date-time"},)"
       R"("reconciler":{"$ref":"#/components/schemas/ReconcilerStatus"},)"
       R"("started_at":{"type":"string","format":"date-time"},)"
       R"("status":{"$ref":"#/components/schemas/OrchestratorStatusEnum"},"version":{"type":"string"}}})"},
  };
  // Properties come out in name order, as every schema of the document has them.
  for (const auto& [composed, expected] : cases) EXPECT_EQ(composed, Json::parse(expected)) << composed.dump();

  // Starts with an entry already in place, to show that schemas() adds behind what other
  // components have listed and does not replace it.
  SchemaList list{{"Existing", Json::object()}};
  Component<orchestrator::OrchestratorStatus>::schemas(list);
  std::vector<std::string> names;
  for (const auto& [name, schema] : list) names.push_back(name);
  const std::vector<std::string> expected = {"Existing", "OrchestratorStatusEnum", "HostInfo", "ReconcilerStatus",
                                             "ReconcilerStatusEnum"};
  EXPECT_EQ(names, expected);
  // The names alone would not show that a name carries the right body. Index 3 is
  // ReconcilerStatus, after Existing, OrchestratorStatusEnum and HostInfo.
  EXPECT_EQ(list[3].second, Component<reconciler::ReconcilerStatus>::compose());
}

// Each record's schema describes every key its writer can write (`full` sets
// every optional field) and requires exactly the keys a record with nothing
// set writes with a value.
TEST(OrchestratorStatusSchemas, DescribeEveryKeyTheirRecordWritesAndRequireTheKeysAlwaysGiven) {
  orchestrator::OrchestratorStatus status;
  // Any time would do: what matters is that both optional times are set, so that the writer gives
  // their keys a value.
  status.last_manifest_refresh_at = status.started_at;
  status.next_manifest_refresh_at = status.started_at;
  struct Case {
    std::string name;
    Json schema;
    OrderedJson full, empty;
  };
  // HostInfo has no optional field, so its full and empty records give the same three keys;
  // OrchestratorStatus differs by its two refresh times.
  const Case cases[] = {
      {"HostInfo", Component<orchestrator::HostInfo>::compose(),
       orchestrator::to_json(orchestrator::HostInfo{"linux", "amd64", "127.0.0.1"}),
       orchestrator::to_json(orchestrator::HostInfo{})},
      {"OrchestratorStatus", Component<orchestrator::OrchestratorStatus>::compose(), orchestrator::to_json(status),
       orchestrator::to_json(orchestrator::OrchestratorStatus{})},
  };
  for (const Case& c : cases) {
    std::vector<std::string> keys = testing::json_keys(c.full);
    // The writer's keys come in the record's order, platform, arch, lan_ip, while the schema's
    // properties come by name, arch, lan_ip, platform; without the sort the comparison would fail
    // on order alone.
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(testing::schema_properties(c.schema), keys) << c.name;
    // Not sorted, since required follows the record's own order. The true leaves out keys written
    // as null, so the unset refresh times do not count as required.
    EXPECT_EQ(testing::schema_required(c.schema), testing::json_keys(c.empty, true)) << c.name;
  }
}

}  // namespace
}  // namespace zorvane::schema
