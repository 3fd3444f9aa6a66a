/*
 * Composes the status document's schemas. The two records are built from the field tables
 * kHostInfoFields and kOrchestratorStatusFields, while the enum's values are spelled out by hand
 * and must be kept in step with its writer.
 */
#include "zorvane/orchestrator/orchestrator_schemas.h"

#include "zorvane/manifest/manifest_schemas.h"
#include "zorvane/reconciler/state/state_schemas.h"

namespace zorvane::schema {

Json Component<orchestrator::OrchestratorStatusEnum>::compose() {
  return Schema::of("string").description("Orchestrator status enum").enumeration({"running", "stopped"});
}

Json Component<orchestrator::HostInfo>::compose() {
  return fields_schema(orchestrator::kHostInfoFields).description("Host information");
}

Json Component<orchestrator::OrchestratorStatus>::compose() {
  return fields_schema(orchestrator::kOrchestratorStatusFields).description("Orchestrator status information");
}

void Component<orchestrator::OrchestratorStatus>::schemas(SchemaList& list) {
  append<orchestrator::OrchestratorStatusEnum>(list);
  append<orchestrator::HostInfo>(list);
  append<reconciler::ReconcilerStatus>(list);
  // Adds what ReconcilerStatus itself refers to, ReconcilerStatusEnum, behind the record.
  Component<reconciler::ReconcilerStatus>::schemas(list);
}

}  // namespace zorvane::schema
