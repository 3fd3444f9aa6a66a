// The 25 documented operations of the control API, in registration order
// (probes, manifest, service overrides, service control, orchestrator), each
// with the statuses it documents. The documentation routes themselves
// (GET /api/docs, GET /api/openapi.json) are served but not documented.
#pragma once

#include <vector>

#include "zorvane/api/openapi/operation.h"

namespace zorvane::api::openapi {

const std::vector<OperationDoc>& documented_operations();

}  // namespace zorvane::api::openapi
