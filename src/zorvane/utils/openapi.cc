/*
 * Builds OpenAPI schema fragments as ordered JSON. A Schema gathers its parts through chained
 * setters and turns them into JSON in build(), which leaves the Schema unchanged and can be called
 * again. The free functions give ready-made schemas, or references and compositions written
 * directly as JSON. Since the JSON type keeps insertion order, the order of the assignments is the
 * order of the keys in the output.
 */
#include "zorvane/utils/openapi.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace zorvane::openapi {

Schema Schema::of(std::string_view type) {
  Schema s;
  s.type_ = std::string(type);
  return s;
}

Schema Schema::nullable(std::string_view type) {
  Schema s;
  s.type_ = Json::array({std::string(type), "null"});
  return s;
}

Schema& Schema::format(std::string_view format) {
  format_ = std::string(format);
  return *this;
}

Schema& Schema::description(std::string_view text) {
  description_ = std::string(text);
  return *this;
}

// Replaces any earlier list, whereas required() and property() add to theirs.
Schema& Schema::enumeration(std::initializer_list<std::string_view> values) {
  enum_.assign(values.begin(), values.end());
  return *this;
}

Schema& Schema::required(std::string_view name) {
  required_.emplace_back(name);
  return *this;
}

Schema& Schema::property(std::string_view name, Json schema) {
  properties_.emplace_back(std::string(name), std::move(schema));
  return *this;
}

Schema& Schema::required_property(std::string_view name, Json schema) {
  required(name);
  return property(name, std::move(schema));
}

Schema& Schema::minimum(double bound) {
  minimum_ = bound;
  return *this;
}

Json Schema::build() const {
  Json out = Json::object();
  out["type"] = type_;
  if (format_) out["format"] = *format_;
  if (description_) out["description"] = *description_;
  if (!enum_.empty()) out["enum"] = enum_;
  if (!required_.empty()) out["required"] = required_;
  if (!properties_.empty()) {
    // Sorts a copy, because build() is const and the schemas are moved out below.
    auto sorted = properties_;
    std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    Json props = Json::object();
    // For a name added twice the last schema wins: the stable sort keeps the two in call order and
    // the second assignment overwrites the first.
    for (auto& [name, schema] : sorted) props[name] = std::move(schema);
    out["properties"] = std::move(props);
  }
  if (minimum_) {
    const double m = *minimum_;
    // A bound of 0 is written as 0, not 0.0, while 0.5 stays a double. The size limit keeps the
    // cast within the int64 range and also sends infinities to the other branch.
    if (m == std::trunc(m) && std::fabs(m) < 9.0e15) {
      out["minimum"] = static_cast<std::int64_t>(m);
    } else {
      out["minimum"] = m;
    }
  }
  return out;
}

Schema unsigned_int32(bool optional) {
  Schema s = optional ? Schema::nullable("integer") : Schema::of("integer");
  s.format("int32").minimum(0);
  return s;
}

Schema date_time(bool optional) {
  Schema s = optional ? Schema::nullable("string") : Schema::of("string");
  s.format("date-time");
  return s;
}

Json reference(std::string_view component, std::optional<std::string_view> description) {
  Json out = Json::object();
  out["$ref"] = "#/components/schemas/" + std::string(component);
  if (description) out["description"] = std::string(*description);
  return out;
}

Json nullable_reference(std::string_view component, std::optional<std::string_view> description) {
  Json out = Json::object();
  // The description goes inside the reference, beside "$ref", not beside "oneOf".
  out["oneOf"] = Json::array({Json{{"type", "null"}}, reference(component, description)});
  return out;
}

namespace {

Json composition(std::string_view key, std::vector<Json> members, std::optional<std::string_view> description) {
  Json out = Json::object();
  // Parentheses matter here: with braces the initializer-list constructor would wrap the member
  // list in a second array.
  out[std::string(key)] = Json(std::move(members));
  if (description) out["description"] = std::string(*description);
  return out;
}

}  // namespace

Json all_of(std::vector<Json> members, std::optional<std::string_view> description) {
  return composition("allOf", std::move(members), description);
}

Json one_of(std::vector<Json> members, std::optional<std::string_view> description) {
  return composition("oneOf", std::move(members), description);
}

}  // namespace zorvane::openapi
