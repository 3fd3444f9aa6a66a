// The keys of a written record and of its component schema, for the tests
// that hold a record's JSON writer and its schema to the same fields.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace zorvane::testing {

// The keys of a JSON object in the order written; with `non_null`, only those
// whose value is not null.
std::vector<std::string> json_keys(const nlohmann::ordered_json& object, bool non_null = false);

// A schema's "properties" names (in the order the schema writes them) and its
// "required" list.
std::vector<std::string> schema_properties(const nlohmann::ordered_json& schema);
std::vector<std::string> schema_required(const nlohmann::ordered_json& schema);

}  // namespace zorvane::testing
