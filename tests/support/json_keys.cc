/*
 * Reads names out of ordered JSON, with one key walk serving both records and a schema's
 * properties.
 */
#include "support/json_keys.h"

namespace zorvane::testing {

std::vector<std::string> json_keys(const nlohmann::ordered_json& object, bool non_null) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) {
    if (!non_null || !value.is_null()) keys.push_back(key);
  }
  return keys;
}

std::vector<std::string> schema_properties(const nlohmann::ordered_json& schema) {
  // On a const object, operator[] needs the key to exist, so contains() goes first and a missing
  // member gives an empty list.
  return schema.contains("properties") ? json_keys(schema["properties"]) : std::vector<std::string>{};
}

std::vector<std::string> schema_required(const nlohmann::ordered_json& schema) {
  return schema.contains("required") ? schema["required"].get<std::vector<std::string>>() : std::vector<std::string>{};
}

}  // namespace zorvane::testing
