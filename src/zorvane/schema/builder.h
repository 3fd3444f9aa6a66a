// Building blocks of the OpenAPI 3.1 component schemas of the manifest model.
//
// Every schema is written with its keys in one fixed order so that documents
// are byte-stable: an object or scalar writes "type", "format",
// "description", "enum", "required", "properties", "additionalProperties",
// "propertyNames", "minimum"; an array "type", "items", "description"; a
// composition its member list, then "description"; a reference "$ref", then
// "description". Properties are written sorted by name whatever order they
// are added in, "required" keeps the order of the calls, an optional value is
// typed as a list of its type and "null", and a bound without a fractional
// part is written as an integer.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorvane::schema {

using Json = nlohmann::ordered_json;

// The growing list of (component name, schema) pairs that the list operations
// append to; names may repeat, always with identical schemas.
using SchemaList = std::vector<std::pair<std::string, Json>>;

// The component schema of a record type T, specialised beside the records:
//   static constexpr std::string_view name;   the component's name
//   static Json compose();                    a new schema on every call
//   static void schemas(SchemaList&);         (when T refers to other
//       components) appends them, after whatever the list holds
template <class T>
struct Component;

// Appends T's own entry.
template <class T>
void append(SchemaList& list) {
  list.emplace_back(std::string(Component<T>::name), Component<T>::compose());
}

class Schema {
 public:
  // A single type ("string", "integer", "boolean", "number", "object", "array").
  static Schema of(std::string_view type);
  // The type then "null": a value that may be absent.
  static Schema nullable(std::string_view type);

  Schema& format(std::string_view format);
  Schema& description(std::string_view text);
  Schema& enumeration(std::vector<std::string> values);
  Schema& required(std::string_view name);
  Schema& property(std::string_view name, Json schema);
  Schema& additional_properties(Json schema);
  Schema& property_names(Json schema);
  Schema& minimum(double bound);
  Schema& items(Json schema);

  Json build() const;
  operator Json() const { return build(); }  // NOLINT(implicit): reads as a schema value

 private:
  Json type_;
  std::optional<std::string> format_, description_;
  std::vector<std::string> enum_, required_;
  std::vector<std::pair<std::string, Json>> properties_;
  std::optional<Json> additional_, property_names_, items_;
  std::optional<double> minimum_;
};

// {"type": "string"} and friends.
Json type_only(std::string_view type);
// An unsigned integer: "integer", "int32", minimum 0.
Schema unsigned_integer();
// A map keyed by text whose values follow `values`.
Schema text_map(Json values);

// {"$ref": "#/components/schemas/<name>", "description": ...}
Json reference(std::string_view component, std::optional<std::string_view> description = std::nullopt);
// {"oneOf": [{"type": "null"}, reference]}
Json nullable_reference(std::string_view component, std::optional<std::string_view> description = std::nullopt);
// {"allOf"|"oneOf": [...], "description": ...}
Json all_of(std::vector<Json> members, std::optional<std::string_view> description);
Json one_of(std::vector<Json> members, std::optional<std::string_view> description);

// Lines joined by single line feeds.
std::string lines(std::initializer_list<std::string_view> parts);

}  // namespace zorvane::schema
