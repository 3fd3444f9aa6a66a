// The fields of an output record (a status document) as one table, so that a
// key is named once: each row a JSON key, the member that holds its value and
// the description of its schema (empty for none). The record's JSON writer
// (fields_json, here) and its component schema (fields_schema,
// state_schemas.h) both walk the table in row order, so a field added to the
// record is one row more:
//
//   inline constexpr std::tuple kLogEntryFields{
//       Field{"timestamp", &LogEntry::timestamp},
//       Field{"source", &LogEntry::source, "Where the line came from"},
//   };
//
// A value is written as itself (a text, a number, a flag), an instant in
// RFC 3339, an enum by its to_string and a record by its to_json (both found
// beside the type), an absent optional as null. An optional path is the one
// exception: left out when absent, and a Serialization error when it is not
// valid UTF-8 (path_to_json), which makes the writer of its record a Result.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "zorvane/reconciler/state/types.h"
#include "zorvane/result.h"
#include "zorvane/utils/json_writer.h"
#include "zorvane/utils/timestamp.h"

namespace zorvane::reconciler {

template <class Record, class Member>
struct Field {
  std::string_view key;
  Member Record::*member;
  std::string_view description = {};
};

template <class Record, class Member>
Field(std::string_view, Member Record::*) -> Field<Record, Member>;
template <class Record, class Member>
Field(std::string_view, Member Record::*, std::string_view) -> Field<Record, Member>;

template <class T>
inline constexpr bool is_optional_v = false;
template <class T>
inline constexpr bool is_optional_v<std::optional<T>> = true;

template <class T>
inline constexpr bool is_optional_path_v = std::is_same_v<T, std::optional<std::filesystem::path>>;

template <class T>
OrderedJson value_json(const T& value) {
  if constexpr (is_optional_v<T>) {
    return value ? value_json(*value) : OrderedJson(nullptr);
  } else if constexpr (std::is_same_v<T, Timestamp>) {
    return format_rfc3339(value);
  } else if constexpr (std::is_enum_v<T>) {
    return to_string(value);
  } else if constexpr (std::is_arithmetic_v<T> || std::is_same_v<T, std::string>) {
    return value;
  } else {
    return to_json(value);
  }
}

// One row into `out`; false (with `failure` set) when an optional path is not
// valid UTF-8.
template <class Record, class Member>
bool put_field(OrderedJson& out, const Record& record, const Field<Record, Member>& field,
               std::optional<ZorvaneError>& failure) {
  const Member& value = record.*field.member;
  if constexpr (is_optional_path_v<Member>) {
    if (!value) return true;
    Result<OrderedJson> path = path_to_json(*value);
    if (!path.ok()) {
      failure = std::move(path).error();
      return false;
    }
    out[std::string(field.key)] = std::move(path).value();
  } else {
    out[std::string(field.key)] = value_json(value);
  }
  return true;
}

// The record as a JSON object, keys in row order: an OrderedJson, or a
// Result of one when a row holds an optional path.
template <class Record, class... Members>
auto fields_json(const Record& record, const std::tuple<Field<Record, Members>...>& fields) {
  OrderedJson out = OrderedJson::object();
  std::optional<ZorvaneError> failure;
  std::apply([&](const auto&... field) { (void)(put_field(out, record, field, failure) && ...); }, fields);
  if constexpr ((is_optional_path_v<Members> || ...)) {
    return failure ? Result<OrderedJson>(std::move(*failure)) : Result<OrderedJson>(std::move(out));
  } else {
    return out;
  }
}

}  // namespace zorvane::reconciler
