/*
 * Builds the OpenAPI components that describe service and reconciler status, and collects the
 * further components they depend on. A builder mentions another component by name through a
 * reference instead of embedding it, so the matching list function has to append that component,
 * along with whatever it refers to in turn. The two must change together: a reference added to a
 * builder without an entry in its list leaves a name that resolves to nothing.
 */
#include "zorvane/reconciler/schemas.h"

namespace zorvane::reconciler {
namespace {

using openapi::all_of;
using openapi::date_time;
using openapi::one_of;
using openapi::reference;
using openapi::Schema;
using openapi::unsigned_int32;

// One alternative of a tagged union. The enumeration holds a single value, so "status" alone tells
// the alternatives apart.
Json status_alternative(std::string_view tag, bool with_reason) {
  Schema s = Schema::of("object");
  if (with_reason) s.required_property("status_reason", Schema::of("string"));
  s.required_property("status", Schema::of("string").enumeration({tag}));
  return s;
}

// A counter of the reconciler's status: unsigned 64-bit, so no "format".
Json counter() { return Schema::of("integer").minimum(0); }

}  // namespace

// Enumeration values match by exact case: these are capitalised, while those of the reconciler's
// own status are lower case.
Json service_state_schema() {
  return Schema::of("string")
      .description("Represents the current state of a service")
      .enumeration({"Stopped", "Starting", "Running", "Stopping", "Failed"});
}

Json reconciler_status_enum_schema() {
  return Schema::of("string").description("Reconciler status enum").enumeration({"running", "stopped"});
}

Json log_source_schema() {
  return Schema::of("string").description("Source of log entry").enumeration({"stdout", "stderr", "system"});
}

// A value must match exactly one alternative, which the distinct tags ensure. {"status":
// "healthy"} fits only the second; {"status": "unhealthy"} fits none until it also has a
// "status_reason" string.
Json health_status_schema() {
  return one_of({status_alternative("unknown", false), status_alternative("healthy", false),
                 status_alternative("unhealthy", true)},
                "Represents the health status of a service");
}

Json health_info_schema() {
  Json fields = Schema::of("object")
                    .required_property("consecutive_failures",
                                       unsigned_int32().description("Number of consecutive failed health checks"))
                    .property("last_check", date_time(true).description("Timestamp of the last health check"))
                    .property("next_check",
                              date_time(true).description("When the next health check should be performed"));
  // Both parts apply to the same object, so the health status is not nested: its "status" key sits
  // beside the counter, as in {"status": "healthy", "consecutive_failures": 0}.
  return all_of({reference("HealthStatus", "Current health status"), std::move(fields)},
                "Contains health check state and history");
}

void health_info_schemas(SchemaList& list) { list.emplace_back("HealthStatus", health_status_schema()); }

// Refers to no other component, which is why it has no list function of its own.
Json restart_info_schema() {
  return Schema::of("object")
      .description("Contains restart policy state and history")
      .required_property("count", unsigned_int32().description("Number of restarts performed"))
      .property("last_restart", date_time(true).description("Timestamp of the last restart"))
      .property("next_eligible", date_time(true).description("When the service is eligible for the next restart"))
      .required_property("consecutive_failures",
                         unsigned_int32().description("Number of consecutive failures (H8: for exponential backoff)"));
}

// Only the state, health and restart parts are required; a document may leave out the rest, such
// as the pid. Those three are also the references that service_status_schemas has to cover.
Json service_status_schema() {
  return Schema::of("object")
      .description("Contains the runtime status information for a service")
      .required_property("state", reference("ServiceState", "Current state of the service"))
      .property("pid", unsigned_int32(true).description("Process ID if the service is running (for binary services)"))
      .property("port", unsigned_int32(true).description("Port the service is listening on"))
      .property("started_at", date_time(true).description("When the service was started"))
      .property("stopped_at", date_time(true).description("When the service was stopped"))
      .property("error_message", Schema::nullable("string").description("Error message if the service failed"))
      .required_property("health", reference("HealthInfo", "Health check information"))
      .required_property("restart", reference("RestartInfo", "Restart policy information"))
      .property("stdout_path", Schema::nullable("string").description("Path to stdout log file"))
      .property("stderr_path", Schema::nullable("string").description("Path to stderr log file"));
}

// Appends what ServiceStatus refers to, but not ServiceStatus itself, which the caller adds.
// HealthInfo refers to HealthStatus, so its own list is appended as well.
void service_status_schemas(SchemaList& list) {
  list.emplace_back("ServiceState", service_state_schema());
  list.emplace_back("HealthInfo", health_info_schema());
  list.emplace_back("RestartInfo", restart_info_schema());
  health_info_schemas(list);
}

Json reconciler_status_schema() {
  Schema s = Schema::of("object");
  s.description("Status of the reconciler itself")
      .required_property("status", reference("ReconcilerStatusEnum"))
      .property("manifest_version", Schema::nullable("string"))
      .property("last_reconciliation_at", date_time(true))
      .property("next_reconciliation_at", date_time(true));
  // Every counter is required, so a total of zero has to be present in the document instead of
  // being left out.
  for (const char* name : {"services_total", "services_running", "services_stopped", "services_failed",
                           "services_starting", "services_downloading", "services_initializing",
                           "services_not_supported"}) {
    s.required_property(name, counter());
  }
  return s;
}

void reconciler_status_schemas(SchemaList& list) {
  list.emplace_back("ReconcilerStatusEnum", reconciler_status_enum_schema());
}

// The timestamp is required and uses date_time() without the argument that the optional times of
// the other schemas pass.
Json log_entry_schema() {
  return Schema::of("object")
      .description("Log entry from a service")
      .required_property("timestamp", date_time())
      .required_property("level", Schema::of("string"))
      .required_property("message", Schema::of("string"))
      .required_property("source", reference("LogSource"));
}

void log_entry_schemas(SchemaList& list) { list.emplace_back("LogSource", log_source_schema()); }

// The service's own fields and "status" share one object: the status is added beside the
// configuration, not wrapped around it.
Json service_instance_schema() {
  Json status = Schema::of("object").required_property(
      "status", reference("ServiceStatus", "The current status of the service"));
  return all_of({reference("Service", "The service configuration from the manifest"), std::move(status)},
                "Represents a service instance with its configuration and current status");
}

// Both functions of the service must be set, since calling an empty std::function throws
// std::bad_function_call. The order of the calls fixes the order of the list, which callers can
// observe.
void service_instance_schemas(SchemaList& list, const ServiceComponent& service) {
  list.emplace_back("Service", service.schema());
  list.emplace_back("ServiceStatus", service_status_schema());
  service.refers_to(list);
  service_status_schemas(list);
}

}  // namespace zorvane::reconciler
