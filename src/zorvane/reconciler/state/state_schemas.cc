/*
 * Builds the schemas of the status documents in two ways: enums, marker records and the service
 * instance are written out by hand, while the other status records come from their field tables
 * through fields_schema. A compose() only refers to other components by name; the schemas() beside
 * it must append those same components, or a reference has no target in the list.
 */
#include "zorvane/reconciler/state/state_schemas.h"

#include "zorvane/manifest/manifest_schemas.h"

namespace zorvane::schema {
using manifest::Service;

namespace {

using reconciler::HealthInfo;
using reconciler::HealthStatus;
using reconciler::LogSource;
using reconciler::ReconcilerStatusEnum;
using reconciler::RestartInfo;
using reconciler::ServiceState;
using reconciler::ServiceStatus;

// The setter's result is moved into the return value before the temporary it belongs to ends.
Schema optional_time() { return std::move(Schema::nullable("string").format("date-time")); }

// Each alternative allows one text in "status", so an object matches at most one of them. With a
// reason, status_reason is required too, as for "unhealthy".
Json status_alternative(const char* tag, bool with_reason) {
  Schema s = Schema::of("object");
  if (with_reason) s.required("status_reason").property("status_reason", type_only("string"));
  s.required("status").property("status", Schema::of("string").enumeration({tag}));
  return s;
}

}  // namespace

Json Component<ServiceState>::compose() {
  // Listed by hand: value_json writes an enum by its to_string, so a new state or a changed text
  // has to be entered here as well.
  return Schema::of("string")
      .description("Represents the current state of a service")
      .enumeration({"Stopped", "Starting", "Running", "Stopping", "Failed"});
}

Json Component<ReconcilerStatusEnum>::compose() {
  return Schema::of("string").description("Reconciler status enum").enumeration({"running", "stopped"});
}

Json Component<LogSource>::compose() {
  return Schema::of("string").description("Source of log entry").enumeration({"stdout", "stderr", "system"});
}

Json Component<HealthStatus>::compose() {
  return one_of({status_alternative("unknown", false), status_alternative("healthy", false),
                 status_alternative("unhealthy", true)},
                "Represents the health status of a service");
}

Json Component<HealthInfo>::compose() {
  const Json fields =
      Schema::of("object")
          .required("consecutive_failures")
          .property("consecutive_failures",
                    unsigned_integer().description("Number of consecutive failed health checks"))
          .property("last_check", optional_time().description("Timestamp of the last health check"))
          .property("next_check", optional_time().description("When the next health check should be performed"));
  // Puts the tag and the counters side by side in one object, such as status "healthy" with
  // consecutive_failures 0, rather than nesting the health status under a key.
  return all_of({reference("HealthStatus", "Current health status"), fields},
                "Contains health check state and history");
}

void Component<HealthInfo>::schemas(SchemaList& list) { append<HealthStatus>(list); }

Json Component<RestartInfo>::compose() {
  return Schema::of("object")
      .description("Contains restart policy state and history")
      .required("count")
      .required("consecutive_failures")
      .property("count", unsigned_integer().description("Number of restarts performed"))
      .property("last_restart", optional_time().description("Timestamp of the last restart"))
      .property("next_eligible", optional_time().description("When the service is eligible for the next restart"))
      .property("consecutive_failures",
                unsigned_integer().description("Number of consecutive failures (H8: for exponential backoff)"));
}

Json Component<ServiceStatus>::compose() {
  // A new row in the table shows up here by itself, but a row whose type is a component also needs
  // an append in schemas() below.
  return fields_schema(reconciler::kServiceStatusFields)
      .description("Contains the runtime status information for a service");
}

void Component<ServiceStatus>::schemas(SchemaList& list) {
  append<ServiceState>(list);
  append<HealthInfo>(list);
  append<RestartInfo>(list);
  // The append of HealthInfo adds that component alone; this call brings in HealthStatus, which
  // HealthInfo refers to.
  Component<HealthInfo>::schemas(list);
}

Json Component<reconciler::ServiceInstance>::compose() {
  const Json status =
      Schema::of("object").required("status").property("status",
                                                       reference("ServiceStatus", "The current status of the service"));
  // The service's own keys stay at the top level and only the status sits under a key of its own.
  return all_of({reference("Service", "The service configuration from the manifest"), status},
                "Represents a service instance with its configuration and current status");
}

void Component<reconciler::ServiceInstance>::schemas(SchemaList& list) {
  append<Service>(list);
  append<ServiceStatus>(list);
  // These two calls reach the deeper references: the one for ServiceStatus adds ServiceState,
  // HealthInfo, RestartInfo and then HealthStatus.
  Component<Service>::schemas(list);
  Component<ServiceStatus>::schemas(list);
}

Json Component<reconciler::ReconcilerStatus>::compose() {
  return fields_schema(reconciler::kReconcilerStatusFields).description("Status of the reconciler itself");
}

void Component<reconciler::ReconcilerStatus>::schemas(SchemaList& list) { append<ReconcilerStatusEnum>(list); }

Json Component<reconciler::LogEntry>::compose() {
  return fields_schema(reconciler::kLogEntryFields).description("Log entry from a service");
}

void Component<reconciler::LogEntry>::schemas(SchemaList& list) { append<LogSource>(list); }

}  // namespace zorvane::schema
