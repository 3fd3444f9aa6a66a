/*
 * Writes the status records as JSON by handing each one's field table to fields_json.
 */
#include "zorvane/orchestrator/status.h"

namespace zorvane::orchestrator {

std::string_view to_string(OrchestratorStatusEnum status) {
  // Every value but Running comes out as "stopped".
  return status == OrchestratorStatusEnum::Running ? "running" : "stopped";
}

OrderedJson to_json(const HostInfo& host) { return reconciler::fields_json(host, kHostInfoFields); }

OrderedJson to_json(const OrchestratorStatus& s) { return reconciler::fields_json(s, kOrchestratorStatusFields); }

}  // namespace zorvane::orchestrator
