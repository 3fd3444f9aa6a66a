/*
 * Checks the status schemas against literal JSON, then checks which components the status document
 * adds to a list, and in what order.
 */
#include "zorvane/orchestrator/status_schemas.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zorvane/reconciler/state/schemas.h"

namespace zorvane::schema {
namespace {

namespace o = orchestrator;

TEST(StatusDocumentSchemas, DescribeTheDocumentAndListWhatTheyReferTo) {
  EXPECT_EQ(Component<o::OrchestratorStatusEnum>::compose(),
            Json::parse(R"({"type":"string","description":"Orchestrator status enum","enum":["running","stopped"]})"));
  // The required names form an array, so they must come in the order of the required() calls; the
  // properties form an object and are matched by key.
  EXPECT_EQ(Component<o::HostInfo>::compose(), Json::parse(R"({"type":"object","description":"Host information",
      "required":["platform","arch","lan_ip"],
      "properties":{"arch":{"type":"string"},"lan_ip":{"type":"string"},"platform":{"type":"string"}}})"));
  EXPECT_EQ(Component<o::OrchestratorStatus>::compose(), Json::parse(R"({"type":"object",
      "description":"Orchestrator status information",
      "required":["status","version","started_at","host","reconciler","manifest_refresh_enabled"],
      "properties":{
        "host":{"$ref":"#/components/schemas/HostInfo"},
        "last_manifest_refresh_at":{"type":["string","null"],"format":"date-time"},
        "manifest_refresh_enabled":{"type":"boolean"},
        "next_manifest_refresh_at":{"type":["string","null"],"format":"date-time"},
        "reconciler":{"$ref":"#/components/schemas/ReconcilerStatus"},
        "started_at":{"type":"string","format":"date-time"},
        "status":{"$ref":"#/components/schemas/OrchestratorStatusEnum"},
        "version":{"type":"string"}}})"));

  // Starts with one entry in the list to show that schemas() adds after what is there and keeps
  // it.
  SchemaList list{{"Existing", Json::object()}};
  Component<o::OrchestratorStatus>::schemas(list);
  std::vector<std::string> names;
  for (const auto& [name, schema] : list) names.push_back(name);
  // OrchestratorStatus is absent because schemas() lists only what the document refers to, not the
  // document itself. ReconcilerStatusEnum comes last, from the nested call for ReconcilerStatus.
  EXPECT_EQ(names, (std::vector<std::string>{"Existing", "OrchestratorStatusEnum", "HostInfo", "ReconcilerStatus",
                                             "ReconcilerStatusEnum"}));
  // Index 3 is ReconcilerStatus, after Existing, OrchestratorStatusEnum and HostInfo; this checks
  // that the name is paired with its own schema.
  EXPECT_EQ(list[3].second, Component<reconciler::ReconcilerStatus>::compose());
}

}  // namespace
}  // namespace zorvane::schema
