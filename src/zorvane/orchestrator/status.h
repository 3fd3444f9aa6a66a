// The status document of the whole orchestrator, as the control API answers
// GET /api/orchestrator/status and the readiness probe reads it. Output only:
// built fresh for each call, written as JSON, never read back.
//
// JSON keys in field order, as each record's table of fields beside it lists
// them (record_fields.h), the same tables giving the component schemas
// (orchestrator_schemas.h); absent times are null.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "zorvane/reconciler/state/record_fields.h"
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

inline constexpr std::tuple kHostInfoFields{
    reconciler::Field{"platform", &HostInfo::platform},
    reconciler::Field{"arch", &HostInfo::arch},
    reconciler::Field{"lan_ip", &HostInfo::lan_ip},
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

inline constexpr std::tuple kOrchestratorStatusFields{
    reconciler::Field{"status", &OrchestratorStatus::status},
    reconciler::Field{"version", &OrchestratorStatus::version},
    reconciler::Field{"started_at", &OrchestratorStatus::started_at},
    reconciler::Field{"host", &OrchestratorStatus::host},
    reconciler::Field{"reconciler", &OrchestratorStatus::reconciler},
    reconciler::Field{"manifest_refresh_enabled", &OrchestratorStatus::manifest_refresh_enabled},
    reconciler::Field{"last_manifest_refresh_at", &OrchestratorStatus::last_manifest_refresh_at},
    reconciler::Field{"next_manifest_refresh_at", &OrchestratorStatus::next_manifest_refresh_at},
};

OrderedJson to_json(const HostInfo& host);
OrderedJson to_json(const OrchestratorStatus& status);

}  // namespace zorvane::orchestrator
