#include "zorvane/reconciler/state/state_schemas.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "support/temp_dir.h"
#include "zorvane/manifest/manifest_schemas.h"

namespace zorvane::schema {
namespace {

using testing::fixture_path;
using testing::read_file;
namespace r = reconciler;

using Entry = std::pair<std::string, std::function<Json()>>;

template <class... T>
std::vector<Entry> entries_of() {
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
    EXPECT_EQ(compose().dump(2) + "\n", golden) << name;
  }
}

TEST(StatusSchemas, ListWhatTheyReferToAfterWhatTheListHolds) {
  using Names = std::vector<std::string>;
  SchemaList service_list;
  Component<Service>::schemas(service_list);
  Names service_refs;
  for (const auto& [name, schema] : service_list) service_refs.push_back(name);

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
  composed["Service"] = Component<Service>::compose();
  for (const auto& [name, schema] : service_list) composed[name] = schema;

  for (const auto& [append, expected] : lists) {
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

}  // namespace
}  // namespace zorvane::schema
