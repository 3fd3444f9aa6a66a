#include "zorvane/orchestrator/orchestrator_schemas.h"

#include "zorvane/manifest/manifest_schemas.h"
#include "zorvane/reconciler/state/state_schemas.h"

namespace zorvane::schema {

Json Component<orchestrator::OrchestratorStatusEnum>::compose() {
  return Schema::of("string").description("Orchestrator status enum").enumeration({"running", "stopped"});
}

Json Component<orchestrator::HostInfo>::compose() {
  Schema s = Schema::of("object");
  s.description("Host information");
  for (const char* key : {"platform", "arch", "lan_ip"}) s.required(key).property(key, type_only("string"));
  return s;
}

Json Component<orchestrator::OrchestratorStatus>::compose() {
  Schema s = Schema::of("object");
  s.description("Orchestrator status information");
  for (const char* key : {"status", "version", "started_at", "host", "reconciler", "manifest_refresh_enabled"})
    s.required(key);
  s.property("status", reference("OrchestratorStatusEnum"))
      .property("version", type_only("string"))
      .property("started_at", Schema::of("string").format("date-time"))
      .property("host", reference("HostInfo"))
      .property("reconciler", reference("ReconcilerStatus"))
      .property("manifest_refresh_enabled", type_only("boolean"))
      .property("last_manifest_refresh_at", Schema::nullable("string").format("date-time"))
      .property("next_manifest_refresh_at", Schema::nullable("string").format("date-time"));
  return s;
}

void Component<orchestrator::OrchestratorStatus>::schemas(SchemaList& list) {
  append<orchestrator::OrchestratorStatusEnum>(list);
  append<orchestrator::HostInfo>(list);
  append<reconciler::ReconcilerStatus>(list);
  Component<reconciler::ReconcilerStatus>::schemas(list);
}

}  // namespace zorvane::schema
