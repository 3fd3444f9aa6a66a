// The OpenAPI component schemas of the manifest model. Each *_schema builds
// the component's schema anew; each *_schemas appends, after whatever the
// list holds, the components the schema refers to (names may repeat, always
// with identical schemas).
#pragma once

#include "zorvane/manifest/schema/builder.h"

namespace zorvane::schema {

// Manifest documents.
Json manifest_schema();                     // "Manifest"
void manifest_schemas(SchemaList& list);
Json service_schema();                      // "Service"
void service_schemas(SchemaList& list);
Json service_config_schema();               // "ServiceConfig"
Json service_variant_schema();              // "ServiceVariant"
void service_variant_schemas(SchemaList& list);

// Service settings.
Json health_check_config_schema();          // "HealthCheckConfig"
void health_check_config_schemas(SchemaList& list);
Json health_check_method_schema();          // "HealthCheckMethod"
Json restart_mode_schema();                 // "RestartMode"
Json restart_config_schema();               // "RestartConfig"
void restart_config_schemas(SchemaList& list);
Json resource_config_schema();              // "ResourceConfig"

// Service overrides.
Json service_overrides_schema();            // "ServiceOverrides"
Json service_override_schema();             // "ServiceOverride"
void service_override_schemas(SchemaList& list);
Json merge_strategy_schema();               // "MergeStrategy"

}  // namespace zorvane::schema
