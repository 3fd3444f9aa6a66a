/*
 * Checks each status schema against a stored JSON file, and the lists of referred components by
 * name and order. The golden files pin the full serialized text, so a changed description or
 * property shows up as a difference.
 */
#include "zorvane/reconciler/schemas.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace zorvane::reconciler {
namespace {

using testing::fixture_path;
using testing::read_file;

// The component's name is also the file's name. A failed assertion returns only from this helper,
// so the remaining schemas are still compared.
void expect_golden(const std::string& name, const Json& schema) {
  const std::string golden = read_file(fixture_path("reconciler/schemas/" + name + ".json"));
  ASSERT_FALSE(golden.empty()) << name;
  // The comparison is textual: indentation of 2 and one final newline are part of it.
  EXPECT_EQ(to_pretty_json(schema, 2) + "\n", golden) << name;
}

TEST(StatusSchemas, MatchTheGoldenFiles) {
  const std::pair<const char*, Json (*)()> schemas[] = {
      {"ServiceState", service_state_schema},
      {"ReconcilerStatusEnum", reconciler_status_enum_schema},
      {"LogSource", log_source_schema},
      {"HealthStatus", health_status_schema},
      {"HealthInfo", health_info_schema},
      {"RestartInfo", restart_info_schema},
      {"ServiceStatus", service_status_schema},
      {"ServiceInstance", service_instance_schema},
      {"ReconcilerStatus", reconciler_status_schema},
      {"LogEntry", log_entry_schema},
  };
  for (const auto& [name, build] : schemas) expect_golden(name, build());
}

std::vector<std::string> names(const SchemaList& list) {
  std::vector<std::string> out;
  for (const auto& [name, schema] : list) out.push_back(name);
  return out;
}

TEST(StatusSchemas, ListWhatTheyReferTo) {
  using Names = std::vector<std::string>;
  SchemaList list;
  service_status_schemas(list);
  EXPECT_EQ(names(list), (Names{"ServiceState", "HealthInfo", "RestartInfo", "HealthStatus"}));
  EXPECT_EQ(list[1].second, health_info_schema());

  list.clear();
  // One recognisable schema and one referred component show where the service's two functions
  // land: first and third in the list.
  const ServiceComponent service{[] { return Json{{"type", "object"}}; },
                                 [](SchemaList& l) { l.emplace_back("ServiceConfig", Json::object()); }};
  service_instance_schemas(list, service);
  EXPECT_EQ(names(list),
            (Names{"Service", "ServiceStatus", "ServiceConfig", "ServiceState", "HealthInfo", "RestartInfo", "HealthStatus"}));
  EXPECT_EQ(list[0].second, (Json{{"type", "object"}}));

  const std::pair<void (*)(SchemaList&), Names> others[] = {
      {health_info_schemas, {"HealthStatus"}},
      {reconciler_status_schemas, {"ReconcilerStatusEnum"}},
      {log_entry_schemas, {"LogSource"}},
  };
  for (const auto& [add, expected] : others) {
    // The functions append after existing entries, so names from the previous round would
    // otherwise remain.
    list.clear();
    add(list);
    EXPECT_EQ(names(list), expected);
  }
}

}  // namespace
}  // namespace zorvane::reconciler
