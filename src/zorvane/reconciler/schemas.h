// The OpenAPI component schemas of the status documents and of the marker
// records a status contains. Each *_schema builds the component anew; each
// *_schemas appends to a list, after whatever it holds, the components the
// schema refers to (a name may repeat, always with an identical schema).
#pragma once

#include <functional>

#include "zorvane/utils/openapi.h"

namespace zorvane::reconciler {

using openapi::Json;
using openapi::SchemaList;

Json service_state_schema();           // "ServiceState"
Json reconciler_status_enum_schema();  // "ReconcilerStatusEnum"
Json log_source_schema();              // "LogSource"
Json health_status_schema();           // "HealthStatus"
Json health_info_schema();             // "HealthInfo"
void health_info_schemas(SchemaList& list);
Json restart_info_schema();            // "RestartInfo"
Json service_status_schema();          // "ServiceStatus"
void service_status_schemas(SchemaList& list);
Json reconciler_status_schema();       // "ReconcilerStatus"
void reconciler_status_schemas(SchemaList& list);
Json log_entry_schema();               // "LogEntry"
void log_entry_schemas(SchemaList& list);
Json service_instance_schema();        // "ServiceInstance"

// The manifest service's own component, which lives with the manifest model:
// its schema and the components that it refers to.
struct ServiceComponent {
  std::function<Json()> schema;
  std::function<void(SchemaList&)> refers_to;
};
// "Service", "ServiceStatus", what the service refers to, then what the
// status refers to.
void service_instance_schemas(SchemaList& list, const ServiceComponent& service);

}  // namespace zorvane::reconciler
