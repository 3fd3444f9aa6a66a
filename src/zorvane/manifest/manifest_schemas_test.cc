/*
 * Checks the component schemas against golden files, both the composed JSON and the order in which
 * the lists append their references. One table of name and compose function feeds the golden
 * comparison and also supplies the expected schema for each list entry. Two further tests fix
 * description lengths and the textual form of numeric bounds, which a regenerated golden file
 * would otherwise let change unnoticed.
 */
#include "zorvane/manifest/manifest_schemas.h"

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
  const auto path = fixture_path("manifest/schemas/" + file);
  // Any value of the variable turns rewriting on, "0" included, since just its presence is tested.
  // The file is then read back and compared with what was written, so the test passes in that mode
  // unless the write fails.
  if (std::getenv("ZORVANE_UPDATE_GOLDEN") != nullptr) testing::write_file(path, actual);
  EXPECT_EQ(read_file(path), actual) << file;
}

using Entry = std::pair<std::string, std::function<Json()>>;

template <class T>
Entry entry() {
  return {std::string(Component<T>::name), Component<T>::compose};
}

// The table is built on the first call and shared by the tests. A component that some list appends
// must also stand here: the list test looks its name up with at(), which throws for a name it does
// not find.
const std::vector<Entry>& components() {
  static const std::vector<Entry> all = {
      entry<Manifest>(),
      entry<Service>(),
      entry<ServiceConfig>(),
      entry<ServiceVariant>(),
      entry<HealthCheckConfig>(),
      entry<HealthCheckMethod>(),
      entry<RestartMode>(),
      entry<RestartConfig>(),
      entry<ResourceConfig>(),
      entry<ServiceOverrides>(),
      entry<ServiceOverride>(),
      entry<MergeStrategy>(),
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
      {"Manifest", Component<Manifest>::schemas},
      {"Service", Component<Service>::schemas},
      {"ServiceVariant", Component<ServiceVariant>::schemas},
      {"HealthCheckConfig", Component<HealthCheckConfig>::schemas},
      {"RestartConfig", Component<RestartConfig>::schemas},
      {"ServiceOverride", Component<ServiceOverride>::schemas},
  };
  std::map<std::string, Json> composed;
  for (const auto& [name, compose] : components()) composed[name] = compose();

  Json names = Json::object();
  // Starting from a list with one entry shows that schemas() appends and does not clear or put
  // entries in front. The comparison therefore begins at index 1.
  for (const auto& [owner, append] : lists) {
    // A list that already holds an entry keeps it and appends after it.
    SchemaList list{{"Existing", Json::object()}};
    append(list);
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
  // Service has 5 direct references, 1 entry each from HealthCheckConfig and RestartConfig, and 6
  // from ServiceVariant: 13. Manifest adds Service itself: 14. If repeats were dropped, both
  // counts would be lower.
  EXPECT_EQ(names["Manifest"].size(), 14u);
  EXPECT_EQ(names["Service"].size(), 13u);
  expect_golden("lists.json", names.dump(2) + "\n");
}

// Lengths are in bytes, so a lost newline or a doubled space between joined literals shows up even
// when the text still looks right.
TEST(ComponentSchemas, FixedDescriptionsHaveTheirExactLengths) {
  auto property_description = [](const Json& object, const char* property) {
    return object["properties"][property]["description"].get<std::string>();
  };
  const Json service_config = Component<ServiceConfig>::compose();
  // HealthCheckConfig is an allOf too; its second part is the inline object that holds the
  // durations.
  const Json timing = Component<HealthCheckConfig>::compose()["allOf"][1];
  const Json restart = Component<RestartConfig>::compose();
  const std::pair<std::string, size_t> cases[] = {
      {Component<Manifest>::compose()["description"], 296},
      {Component<Service>::compose()["description"], 245},
      {service_config["description"], 180},
      {Component<ServiceVariant>::compose()["description"], 186},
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

// Compares dumped text because 0 and 0.0 are equal as JSON numbers but differ when written. The
// expected string also fixes the key order, with "description" ahead of "minimum".
TEST(ComponentSchemas, IntegralBoundsAreWrittenAsIntegers) {
  const std::string port = Component<ServiceConfig>::compose()["oneOf"][1]["properties"]["port"].dump();
  const std::string expected =
      R"j({"type":"integer","format":"int32","description":"Port number (required for static services)","minimum":0})j";
  EXPECT_EQ(port, expected);
  EXPECT_EQ(Schema::of("number").minimum(0.5).build().dump(), R"({"type":"number","minimum":0.5})");
}

}  // namespace
}  // namespace zorvane::schema
