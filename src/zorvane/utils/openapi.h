// Building blocks of OpenAPI 3.1 component schemas.
//
// The style every component schema of the system follows: an optional value
// is typed as a list of its type and "null"; a nullable reference is a one-of
// of a null schema and the reference; "properties" are written sorted by name
// whatever order they are added in; "required" keeps the order of the calls
// (the field order); a bound without a fractional part is written as an
// integer. Keys are written in one fixed order so that documents are
// byte-stable: "type", "format", "description", "enum", "required",
// "properties", "minimum"; a reference "$ref" then "description"; a
// composition its member list then "description".
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zorvane/utils/json_writer.h"

namespace zorvane::openapi {

using Json = OrderedJson;

// The growing list of (component name, schema) pairs that a record's
// "schemas it refers to" operation appends to; a name may repeat, always with
// an identical schema.
using SchemaList = std::vector<std::pair<std::string, Json>>;

class Schema {
 public:
  // A single type: "string", "integer", "number", "boolean", "object", "array".
  static Schema of(std::string_view type);
  // The type, then "null": the schema of an optional value.
  static Schema nullable(std::string_view type);

  Schema& format(std::string_view format);
  Schema& description(std::string_view text);
  Schema& enumeration(std::initializer_list<std::string_view> values);
  Schema& required(std::string_view name);
  Schema& property(std::string_view name, Json schema);
  // Adds the property and lists it in "required".
  Schema& required_property(std::string_view name, Json schema);
  Schema& minimum(double bound);

  Json build() const;
  operator Json() const { return build(); }  // NOLINT(implicit): reads as a schema value

 private:
  Json type_;
  std::optional<std::string> format_, description_;
  std::vector<std::string> enum_, required_;
  std::vector<std::pair<std::string, Json>> properties_;
  std::optional<double> minimum_;
};

// An unsigned 32- or 16-bit integer: "integer", "int32", minimum 0 (optional:
// ["integer", "null"]).
Schema unsigned_int32(bool optional = false);
// A UTC time: "string", "date-time" (optional: ["string", "null"]).
Schema date_time(bool optional = false);

// {"$ref": "#/components/schemas/<name>"}, with "description" when given.
Json reference(std::string_view component, std::optional<std::string_view> description = std::nullopt);
// {"oneOf": [{"type": "null"}, reference]}
Json nullable_reference(std::string_view component, std::optional<std::string_view> description = std::nullopt);
// {"allOf" | "oneOf": [...], "description": ...}
Json all_of(std::vector<Json> members, std::optional<std::string_view> description = std::nullopt);
Json one_of(std::vector<Json> members, std::optional<std::string_view> description = std::nullopt);

}  // namespace zorvane::openapi
