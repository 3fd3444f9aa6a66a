/*
 * Builds the JSON schemas of the orchestrator's status document and lists the components it refers
 * to. Each compose() spells its keys out by hand and names nested records by reference, while
 * schemas() supplies the entries those references point at. A field added to a record's table
 * therefore needs its property added here as well.
 */
#include "zorvane/orchestrator/status_schemas.h"

#include "zorvane/reconciler/state/schemas.h"

namespace zorvane::schema {

Json Component<orchestrator::OrchestratorStatusEnum>::compose() {
  return Schema::of("string").description("Orchestrator status enum").enumeration({"running", "stopped"});
}

Json Component<orchestrator::HostInfo>::compose() {
  return Schema::of("object")
      .description("Host information")
      .required("platform")
      .required("arch")
      .required("lan_ip")
      .property("platform", type_only("string"))
      .property("arch", type_only("string"))
      .property("lan_ip", type_only("string"));
}

Json Component<orchestrator::OrchestratorStatus>::compose() {
  // The two refresh times are nullable and left out of the required list; the other six fields are
  // required.
  return Schema::of("object")
      .description("Orchestrator status information")
      .required("status")
      .required("version")
      .required("started_at")
      .required("host")
      .required("reconciler")
      .required("manifest_refresh_enabled")
      .property("status", reference("OrchestratorStatusEnum"))
      .property("version", type_only("string"))
      .property("started_at", Schema::of("string").format("date-time"))
      .property("host", reference("HostInfo"))
      .property("reconciler", reference("ReconcilerStatus"))
      .property("manifest_refresh_enabled", type_only("boolean"))
      .property("last_manifest_refresh_at", Schema::nullable("string").format("date-time"))
      .property("next_manifest_refresh_at", Schema::nullable("string").format("date-time"));
}

void Component<orchestrator::OrchestratorStatus>::schemas(SchemaList& list) {
  append<orchestrator::OrchestratorStatusEnum>(list);
  append<orchestrator::HostInfo>(list);
  append<reconciler::ReconcilerStatus>(list);
  // Adds what ReconcilerStatus itself refers to, such as ReconcilerStatusEnum; without it those
  // references would have no entry in the list.
  Component<reconciler::ReconcilerStatus>::schemas(list);
}

}  // namespace zorvane::schema
