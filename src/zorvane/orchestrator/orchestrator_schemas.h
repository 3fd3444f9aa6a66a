// The OpenAPI component schemas of the orchestrator's status document, as
// components of the schema builder. OrchestratorStatus's list:
// OrchestratorStatusEnum, HostInfo, ReconcilerStatus, then ReconcilerStatus's.
#pragma once

#include <string_view>

#include "zorvane/orchestrator/status.h"
#include "zorvane/schema/builder.h"

namespace zorvane::schema {

template <>
struct Component<orchestrator::OrchestratorStatusEnum> {
  static constexpr std::string_view name = "OrchestratorStatusEnum";
  static Json compose();
};

template <>
struct Component<orchestrator::HostInfo> {
  static constexpr std::string_view name = "HostInfo";
  static Json compose();
};

template <>
struct Component<orchestrator::OrchestratorStatus> {
  static constexpr std::string_view name = "OrchestratorStatus";
  static Json compose();
  static void schemas(SchemaList& list);
};

}  // namespace zorvane::schema
