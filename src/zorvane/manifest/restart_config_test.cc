// The restart policy's writer, reader and component schema name the same
// fields: what is written reads back as the same policy, in the object form
// and in the array form (values in field order), and the schema describes
// exactly the keys written.
#include "zorvane/manifest/restart_config.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/json_keys.h"
#include "zorvane/manifest/manifest_schemas.h"
#include "zorvane/utils/json_reader.h"

namespace zorvane::manifest {
namespace {

RestartConfig read_back(const std::string& text) {
  auto node = doc::parse_json(text);
  EXPECT_TRUE(node.ok()) << text;
  doc::ReadContext ctx(doc::Format::Json);
  RestartConfig read;
  read.attempts = 99;  // every field must come from the text
  read.delay = read.max_delay = "unset";
  EXPECT_TRUE(read_restart_config(ctx, node.value(), read)) << (ctx.failed() ? ctx.error().to_string() : text);
  return read;
}

TEST(RestartConfig, WhatIsWrittenReadsBackAndTheSchemaDescribesEveryWrittenKey) {
  const RestartConfig cases[] = {
      RestartConfig{},
      RestartConfig{RestartMode::Never, 0, "1s", "2s"},
      RestartConfig{RestartMode::Always, 4000000000u, "90s", "1h"},
  };
  std::vector<std::string> properties = testing::schema_properties(schema::Component<RestartConfig>::compose());
  for (const RestartConfig& policy : cases) {
    const OrderedJson written = to_json(policy);
    EXPECT_EQ(read_back(to_compact_json(written)), policy) << written.dump();

    OrderedJson values = OrderedJson::array();
    for (const auto& [key, value] : written.items()) values.push_back(value);
    EXPECT_EQ(read_back(to_compact_json(values)), policy) << values.dump();

    std::vector<std::string> keys = testing::json_keys(written);
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(properties, keys);
  }
}

}  // namespace
}  // namespace zorvane::manifest
