// The OpenAPI component schemas of the status documents and of the marker
// records a status contains, as components of the schema builder: each
// compose() builds the schema anew; each schemas() appends, after whatever
// the list holds, the components the schema refers to.
//
// Lists: ServiceStatus's: ServiceState, HealthInfo, RestartInfo, then
// HealthInfo's; ServiceInstance's: Service, ServiceStatus, then the lists of
// Service and of ServiceStatus; HealthInfo's: HealthStatus;
// ReconcilerStatus's: ReconcilerStatusEnum; LogEntry's: LogSource.
//
// fields_schema builds the object schema of a record from its table of fields
// (record_fields.h), for the status records here and the orchestrator's.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "zorvane/reconciler/state/record_fields.h"
#include "zorvane/reconciler/state/status.h"
#include "zorvane/reconciler/state/types.h"
#include "zorvane/schema/builder.h"

namespace zorvane::schema {

#define ZORVANE_STATUS_COMPONENT(Type, Name, ...)   \
  template <>                                       \
  struct Component<reconciler::Type> {              \
    static constexpr std::string_view name = Name;  \
    static Json compose();                          \
    __VA_ARGS__                                     \
  }
#define ZORVANE_WITH_LIST static void schemas(SchemaList& list);

ZORVANE_STATUS_COMPONENT(ServiceState, "ServiceState");
ZORVANE_STATUS_COMPONENT(ReconcilerStatusEnum, "ReconcilerStatusEnum");
ZORVANE_STATUS_COMPONENT(LogSource, "LogSource");
ZORVANE_STATUS_COMPONENT(HealthStatus, "HealthStatus");
ZORVANE_STATUS_COMPONENT(HealthInfo, "HealthInfo", ZORVANE_WITH_LIST);
ZORVANE_STATUS_COMPONENT(RestartInfo, "RestartInfo");
ZORVANE_STATUS_COMPONENT(ServiceStatus, "ServiceStatus", ZORVANE_WITH_LIST);
ZORVANE_STATUS_COMPONENT(ServiceInstance, "ServiceInstance", ZORVANE_WITH_LIST);
ZORVANE_STATUS_COMPONENT(ReconcilerStatus, "ReconcilerStatus", ZORVANE_WITH_LIST);
ZORVANE_STATUS_COMPONENT(LogEntry, "LogEntry", ZORVANE_WITH_LIST);

#undef ZORVANE_WITH_LIST
#undef ZORVANE_STATUS_COMPONENT

// The schema of a field holding a T, with its description when it has one:
// a text (or a path) a string, a flag a boolean, a 64-bit counter an integer
// from 0 (no "format": a signed int64 does not hold every such count), another
// unsigned number an int32 from 0, an instant a date-time string, each typed
// "or null" when optional; an enum or a record a reference to its component.
template <class T>
Json field_schema(std::string_view description) {
  constexpr bool nullable = reconciler::is_optional_v<T>;
  using Value = typename std::conditional_t<nullable, T, std::optional<T>>::value_type;
  const auto typed = [](std::string_view type) { return nullable ? Schema::nullable(type) : Schema::of(type); };
  const auto described = [&](Schema schema) -> Json {
    if (!description.empty()) schema.description(description);
    return schema;
  };
  if constexpr (std::is_same_v<Value, std::string> || std::is_same_v<Value, std::filesystem::path>) {
    return described(typed("string"));
  } else if constexpr (std::is_same_v<Value, bool>) {
    return described(typed("boolean"));
  } else if constexpr (std::is_same_v<Value, std::uint64_t>) {
    return described(std::move(typed("integer").minimum(0)));
  } else if constexpr (std::is_unsigned_v<Value>) {
    return described(std::move(typed("integer").format("int32").minimum(0)));
  } else if constexpr (std::is_same_v<Value, Timestamp>) {
    return described(std::move(typed("string").format("date-time")));
  } else {
    static_assert(!nullable, "an optional reference is written with nullable_reference");
    return description.empty() ? reference(Component<Value>::name) : reference(Component<Value>::name, description);
  }
}

// One row of a table of fields as a property, required unless its member is
// optional.
template <class Record, class Member>
void add_field(Schema& schema, const reconciler::Field<Record, Member>& field) {
  if constexpr (!reconciler::is_optional_v<Member>) schema.required(field.key);
  schema.property(field.key, field_schema<Member>(field.description));
}

// The object schema of a record from its table of fields (required keys in
// row order).
template <class Record, class... Members>
Schema fields_schema(const std::tuple<reconciler::Field<Record, Members>...>& fields) {
  Schema schema = Schema::of("object");
  std::apply([&](const auto&... field) { (add_field(schema, field), ...); }, fields);
  return schema;
}

}  // namespace zorvane::schema
