#include "zorvane/reconciler/state/state_schemas.h"

#include "zorvane/manifest/manifest_schemas.h"

namespace zorvane::schema {
namespace {

using reconciler::HealthInfo;
using reconciler::HealthStatus;
using reconciler::LogSource;
using reconciler::ReconcilerStatusEnum;
using reconciler::RestartInfo;
using reconciler::ServiceState;
using reconciler::ServiceStatus;

Schema optional_unsigned() { return std::move(Schema::nullable("integer").format("int32").minimum(0)); }
Schema date_time() { return std::move(Schema::of("string").format("date-time")); }
Schema optional_time() { return std::move(Schema::nullable("string").format("date-time")); }
// A counter of the reconciler's status: unsigned 64-bit, so no "format".
Schema counter() { return std::move(Schema::of("integer").minimum(0)); }

Json status_alternative(const char* tag, bool with_reason) {
  Schema s = Schema::of("object");
  if (with_reason) s.required("status_reason").property("status_reason", type_only("string"));
  s.required("status").property("status", Schema::of("string").enumeration({tag}));
  return s;
}

}  // namespace

Json Component<ServiceState>::compose() {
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
  return Schema::of("object")
      .description("Contains the runtime status information for a service")
      .required("state")
      .required("health")
      .required("restart")
      .property("state", reference("ServiceState", "Current state of the service"))
      .property("pid", optional_unsigned().description("Process ID if the service is running (for binary services)"))
      .property("port", optional_unsigned().description("Port the service is listening on"))
      .property("started_at", optional_time().description("When the service was started"))
      .property("stopped_at", optional_time().description("When the service was stopped"))
      .property("error_message", Schema::nullable("string").description("Error message if the service failed"))
      .property("health", reference("HealthInfo", "Health check information"))
      .property("restart", reference("RestartInfo", "Restart policy information"))
      .property("stdout_path", Schema::nullable("string").description("Path to stdout log file"))
      .property("stderr_path", Schema::nullable("string").description("Path to stderr log file"));
}

void Component<ServiceStatus>::schemas(SchemaList& list) {
  append<ServiceState>(list);
  append<HealthInfo>(list);
  append<RestartInfo>(list);
  Component<HealthInfo>::schemas(list);
}

Json Component<reconciler::ServiceInstance>::compose() {
  const Json status =
      Schema::of("object").required("status").property("status",
                                                       reference("ServiceStatus", "The current status of the service"));
  return all_of({reference("Service", "The service configuration from the manifest"), status},
                "Represents a service instance with its configuration and current status");
}

void Component<reconciler::ServiceInstance>::schemas(SchemaList& list) {
  append<Service>(list);
  append<ServiceStatus>(list);
  Component<Service>::schemas(list);
  Component<ServiceStatus>::schemas(list);
}

Json Component<reconciler::ReconcilerStatus>::compose() {
  Schema s = Schema::of("object");
  s.description("Status of the reconciler itself")
      .required("status")
      .property("status", reference("ReconcilerStatusEnum"))
      .property("manifest_version", Schema::nullable("string"))
      .property("last_reconciliation_at", optional_time())
      .property("next_reconciliation_at", optional_time());
  for (const char* counted : {"services_total", "services_running", "services_stopped", "services_failed",
                              "services_starting", "services_downloading", "services_initializing",
                              "services_not_supported"}) {
    s.required(counted).property(counted, counter());
  }
  return s;
}

void Component<reconciler::ReconcilerStatus>::schemas(SchemaList& list) { append<ReconcilerStatusEnum>(list); }

Json Component<reconciler::LogEntry>::compose() {
  return Schema::of("object")
      .description("Log entry from a service")
      .required("timestamp")
      .required("level")
      .required("message")
      .required("source")
      .property("timestamp", date_time())
      .property("level", type_only("string"))
      .property("message", type_only("string"))
      .property("source", reference("LogSource"));
}

void Component<reconciler::LogEntry>::schemas(SchemaList& list) { append<LogSource>(list); }

}  // namespace zorvane::schema
