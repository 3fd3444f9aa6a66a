// The OpenAPI component schemas of the status documents and of the marker
// records a status contains, as components of the schema builder: each
// compose() builds the schema anew; each schemas() appends, after whatever
// the list holds, the components the schema refers to.
//
// Lists: ServiceStatus's: ServiceState, HealthInfo, RestartInfo, then
// HealthInfo's; ServiceInstance's: Service, ServiceStatus, then the lists of
// Service and of ServiceStatus; HealthInfo's: HealthStatus;
// ReconcilerStatus's: ReconcilerStatusEnum; LogEntry's: LogSource.
#pragma once

#include <string_view>

#include "zorvane/reconciler/state/status.h"
#include "zorvane/reconciler/state/types.h"
#include "zorvane/schema/builder.h"

namespace zorvane::schema {

#define ZORVANE_STATUS_COMPONENT(Type, Name, ...)   \
  template <>                                       \
  struct Component<reconciler::Type> {              \
    static constexpr std::string_view name = Name;  \
    static Json compose();                          \
    __VA_ARGS__                                     \
  }
#define ZORVANE_WITH_LIST static void schemas(SchemaList& list);

ZORVANE_STATUS_COMPONENT(ServiceState, "ServiceState");
ZORVANE_STATUS_COMPONENT(ReconcilerStatusEnum, "ReconcilerStatusEnum");
ZORVANE_STATUS_COMPONENT(LogSource, "LogSource");
ZORVANE_STATUS_COMPONENT(HealthStatus, "HealthStatus");
ZORVANE_STATUS_COMPONENT(HealthInfo, "HealthInfo", ZORVANE_WITH_LIST);
ZORVANE_STATUS_COMPONENT(RestartInfo, "RestartInfo");
ZORVANE_STATUS_COMPONENT(ServiceStatus, "ServiceStatus", ZORVANE_WITH_LIST);
ZORVANE_STATUS_COMPONENT(ServiceInstance, "ServiceInstance", ZORVANE_WITH_LIST);
ZORVANE_STATUS_COMPONENT(ReconcilerStatus, "ReconcilerStatus", ZORVANE_WITH_LIST);
ZORVANE_STATUS_COMPONENT(LogEntry, "LogEntry", ZORVANE_WITH_LIST);

#undef ZORVANE_WITH_LIST
#undef ZORVANE_STATUS_COMPONENT

}  // namespace zorvane::schema
