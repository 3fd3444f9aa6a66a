/*
 * Pins the JSON of each component schema composer in three ways: whole documents and list contents
 * against golden files, selected descriptions by length, and number formatting by exact text. One
 * table pairs component names with their composers and drives both the golden comparison and the
 * check that appended schemas match. Comparisons are made on dumped text, so indentation, key
 * order and the final newline count as well as the values.
 */
#include "zorvane/manifest/schema/components.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>

#include "support/temp_dir.h"

namespace zorvane::schema {
namespace {

using testing::fixture_path;
using testing::read_file;

// Golden files are rewritten from the code with ZORVANE_UPDATE_GOLDEN=1; the
// diff is then the review.
void expect_golden(const std::string& file, const std::string& actual) {
  // With the variable set, the file is written before it is read back, so the comparison then
  // checks the code's output against itself. A normal run must leave the variable unset to detect
  // a change.
  const auto path = fixture_path("manifest/schemas/" + file);
  if (std::getenv("ZORVANE_UPDATE_GOLDEN") != nullptr) testing::write_file(path, actual);
  EXPECT_EQ(read_file(path), actual) << file;
}

// The names serve twice: as golden file stems and as the keys by which the list test looks up an
// appended entry. A component that a list appends must therefore stand here too.
const std::vector<std::pair<std::string, std::function<Json()>>>& components() {
  static const std::vector<std::pair<std::string, std::function<Json()>>> all = {
      {"Manifest", manifest_schema},
      {"Service", service_schema},
      {"ServiceConfig", service_config_schema},
      {"ServiceVariant", service_variant_schema},
      {"HealthCheckConfig", health_check_config_schema},
      {"HealthCheckMethod", health_check_method_schema},
      {"RestartMode", restart_mode_schema},
      {"RestartConfig", restart_config_schema},
      {"ResourceConfig", resource_config_schema},
      {"ServiceOverrides", service_overrides_schema},
      {"ServiceOverride", service_override_schema},
      {"MergeStrategy", merge_strategy_schema},
  };
  return all;
}

TEST(ComponentSchemas, MatchTheGoldenDocuments) {
  for (const auto& [name, compose] : components()) {
    expect_golden(name + ".json", compose().dump(2) + "\n");
  }
}

TEST(ComponentSchemas, ListsAppendTheReferencedComponentsInOrder) {
  const std::pair<const char*, std::function<void(SchemaList&)>> lists[] = {
      {"Manifest", manifest_schemas},
      {"Service", service_schemas},
      {"ServiceVariant", service_variant_schemas},
      {"HealthCheckConfig", health_check_config_schemas},
      {"RestartConfig", restart_config_schemas},
      {"ServiceOverride", service_override_schemas},
  };
  // Each schema is composed once for comparison; `at` below throws for a name missing from the
  // table, which fails the test instead of comparing with an empty value.
  std::map<std::string, Json> composed;
  for (const auto& [name, compose] : components()) composed[name] = compose();

  Json names = Json::object();
  for (const auto& [owner, append] : lists) {
    // A list that already holds an entry keeps it and appends after it.
    SchemaList list{{"Existing", Json::object()}};
    append(list);
    // This must be an ASSERT, since `front()` on an empty list is undefined.
    ASSERT_FALSE(list.empty());
    EXPECT_EQ(list.front().first, "Existing");
    Json appended = Json::array();
    for (size_t i = 1; i < list.size(); ++i) {
      appended.push_back(list[i].first);
      // Every entry of a name carries that component's one schema.
      EXPECT_EQ(list[i].second, composed.at(list[i].first)) << owner << " -> " << list[i].first;
    }
    names[owner] = appended;
  }
  // Counts leave out the seeded entry but include repeated names, so they are not numbers of
  // distinct components.
  EXPECT_EQ(names["Manifest"].size(), 14u);
  EXPECT_EQ(names["Service"].size(), 13u);
  expect_golden("lists.json", names.dump(2) + "\n");
}

// `size()` counts bytes, so a non-ASCII character in a description adds more than one to its
// length.
TEST(ComponentSchemas, FixedDescriptionsHaveTheirExactLengths) {
  auto property_description = [](const Json& object, const char* property) {
    return object["properties"][property]["description"].get<std::string>();
  };
  const Json service_config = service_config_schema();
  // The timing properties are read from the second `allOf` entry, so reordering the composition
  // breaks these lookups.
  const Json timing = health_check_config_schema()["allOf"][1];
  const Json restart = restart_config_schema();
  const std::pair<std::string, size_t> cases[] = {
      {manifest_schema()["description"], 296},
      {service_schema()["description"], 245},
      {service_config["description"], 180},
      {service_variant_schema()["description"], 186},
      {property_description(service_config["oneOf"][1], "runtime_config"), 137},
      {property_description(timing, "delay"), 224},
      {property_description(timing, "interval"), 206},
      {property_description(timing, "timeout"), 142},
      {property_description(restart, "mode"), 150},
      {property_description(restart, "attempts"), 212},
      {property_description(restart, "delay"), 374},
      {property_description(restart, "max_delay"), 351},
  };
  for (const auto& [text, length] : cases) EXPECT_EQ(text.size(), length) << text;
}

// A bound held as a double would be dumped as `0.0`, so the text comparison catches what a numeric
// one would miss. The 0.5 case shows that a fractional bound keeps its fraction.
TEST(ComponentSchemas, IntegralBoundsAreWrittenAsIntegers) {
  const std::string port = service_config_schema()["oneOf"][1]["properties"]["port"].dump();
  const std::string expected =
      R"j({"type":"integer","format":"int32","description":"Port number (required for static services)","minimum":0})j";
  EXPECT_EQ(port, expected);
  EXPECT_EQ(Schema::of("number").minimum(0.5).build().dump(), R"({"type":"number","minimum":0.5})");
}

}  // namespace
}  // namespace zorvane::schema
