/*
 * Assembles JSON Schema fragments as Json values. A Schema starts from of() or nullable(), gathers
 * keywords through setters that return the same object, and build() writes them out without
 * changing the builder. Setters for different keywords can be called in any order, since build()
 * decides what is written. References and compositions are made directly as Json, while the
 * integer and map presets return a Schema that can be extended further.
 */
#include "zorvane/schema/builder.h"

#include <algorithm>
#include <cmath>

namespace zorvane::schema {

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
// Replaces any earlier list; an empty one leaves the keyword out of the output.
Schema& Schema::enumeration(std::vector<std::string> values) {
  enum_ = std::move(values);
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
Schema& Schema::additional_properties(Json schema) {
  additional_ = std::move(schema);
  return *this;
}
Schema& Schema::property_names(Json schema) {
  property_names_ = std::move(schema);
  return *this;
}
Schema& Schema::minimum(double bound) {
  minimum_ = bound;
  return *this;
}
Schema& Schema::items(Json schema) {
  items_ = std::move(schema);
  return *this;
}

Json Schema::build() const {
  Json out = Json::object();
  out["type"] = type_;
  // With items set, the result holds just type, items and description; other keywords set on the
  // builder are not written.
  if (items_) {
    out["items"] = *items_;
    if (description_) out["description"] = *description_;
    return out;
  }
  if (format_) out["format"] = *format_;
  if (description_) out["description"] = *description_;
  if (!enum_.empty()) out["enum"] = enum_;
  if (!required_.empty()) out["required"] = required_;
  if (!properties_.empty()) {
    auto sorted = properties_;
    // Stable, so equal names keep their insertion order and the last one added wins in the loop
    // below.
    std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    Json props = Json::object();
    for (auto& [name, schema] : sorted) props[name] = schema;
    out["properties"] = std::move(props);
  }
  if (additional_) out["additionalProperties"] = *additional_;
  if (property_names_) out["propertyNames"] = *property_names_;
  if (minimum_) {
    const double m = *minimum_;
    // Whole bounds are written as integers: 0 gives 0, while 0.5 stays a double. The limit is
    // below 2^53, so the cast is exact and cannot overflow; NaN and infinity fail the test and
    // take the other branch.
    if (m == std::trunc(m) && std::fabs(m) < 9.0e15) {
      out["minimum"] = static_cast<int64_t>(m);
    } else {
      out["minimum"] = m;
    }
  }
  return out;
}

Json type_only(std::string_view type) { return Json{{"type", std::string(type)}}; }

// The setters return an lvalue reference, so std::move is needed to move the temporary out instead
// of copying it.
Schema unsigned_integer() { return std::move(Schema::of("integer").format("int32").minimum(0)); }

Schema text_map(Json values) {
  return std::move(Schema::of("object").additional_properties(std::move(values)).property_names(type_only("string")));
}

Json reference(std::string_view component, std::optional<std::string_view> description) {
  Json out{{"$ref", "#/components/schemas/" + std::string(component)}};
  if (description) out["description"] = std::string(*description);
  return out;
}

// The description goes inside the reference member, not beside oneOf as one_of() would place it.
Json nullable_reference(std::string_view component, std::optional<std::string_view> description) {
  return Json{{"oneOf", Json::array({type_only("null"), reference(component, description)})}};
}

namespace {
Json composition(std::string_view key, std::vector<Json> members, std::optional<std::string_view> description) {
  Json out = Json::object();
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

std::string lines(std::initializer_list<std::string_view> parts) {
  std::string out;
  // A flag, not a check for empty output, so an empty first part still gets its separator: "" and
  // "b" give "\nb".
  bool first = true;
  for (std::string_view p : parts) {
    if (!first) out += '\n';
    first = false;
    out += p;
  }
  return out;
}

}  // namespace zorvane::schema
