#include "zorvane/orchestrator/status.h"

#include "zorvane/reconciler/state/types.h"

namespace zorvane::orchestrator {

std::string_view to_string(OrchestratorStatusEnum status) {
  return status == OrchestratorStatusEnum::Running ? "running" : "stopped";
}

OrderedJson to_json(const HostInfo& host) {
  OrderedJson j = OrderedJson::object();
  j["platform"] = host.platform;
  j["arch"] = host.arch;
  j["lan_ip"] = host.lan_ip;
  return j;
}

OrderedJson to_json(const OrchestratorStatus& s) {
  OrderedJson j = OrderedJson::object();
  j["status"] = to_string(s.status);
  j["version"] = s.version;
  j["started_at"] = format_rfc3339(s.started_at);
  j["host"] = to_json(s.host);
  j["reconciler"] = reconciler::to_json(s.reconciler);
  j["manifest_refresh_enabled"] = s.manifest_refresh_enabled;
  j["last_manifest_refresh_at"] = reconciler::time_to_json(s.last_manifest_refresh_at);
  j["next_manifest_refresh_at"] = reconciler::time_to_json(s.next_manifest_refresh_at);
  return j;
}

}  // namespace zorvane::orchestrator
