// The status document of the whole orchestrator, as the control API answers
// GET /api/orchestrator/status and the readiness probe reads it. Output only:
// built fresh for each call, written as JSON, never read back.
//
// JSON keys in field order: "status", "version", "started_at", "host"
// ("platform", "arch", "lan_ip"), "reconciler", "manifest_refresh_enabled",
// "last_manifest_refresh_at", "next_manifest_refresh_at"; absent times are
// null.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "zorvane/reconciler/state/status.h"
#include "zorvane/utils/json_writer.h"
#include "zorvane/utils/timestamp.h"

namespace zorvane::orchestrator {

enum class OrchestratorStatusEnum { Running, Stopped };

// "running", "stopped".
std::string_view to_string(OrchestratorStatusEnum status);

struct HostInfo {
  std::string platform;
  std::string arch;
  std::string lan_ip;  // "127.0.0.1" when no LAN address is found

  bool operator==(const HostInfo&) const = default;
};

struct OrchestratorStatus {
  OrchestratorStatusEnum status = OrchestratorStatusEnum::Stopped;
  std::string version;
  Timestamp started_at{};
  HostInfo host;
  reconciler::ReconcilerStatus reconciler;
  bool manifest_refresh_enabled = false;
  std::optional<Timestamp> last_manifest_refresh_at;
  std::optional<Timestamp> next_manifest_refresh_at;

  bool operator==(const OrchestratorStatus&) const = default;
};

OrderedJson to_json(const HostInfo& host);
OrderedJson to_json(const OrchestratorStatus& status);

}  // namespace zorvane::orchestrator
