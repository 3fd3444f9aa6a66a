// The 25 documented operations of the control API, in registration order
// (probes, manifest, service overrides, service control, orchestrator), each
// with every status it answers and the content type of each: the handler's
// own answers (JSON bodies, the probes' plain text, the plain-text refusals
// of malformed queries, path parameters and override bodies), those of the
// layers (401, 403, 408, empty; the 408 of the routes that stop services
// counts their extra time) and those of the HTTP server before any handler
// (400, 431, 501, plain text). The documentation routes themselves
// (GET /api/docs, GET /api/openapi.json) are served but not documented; the
// router's 404 and 405 for paths and methods it does not know are the
// document's shared responses (document.h), not an operation's.
#pragma once

#include <vector>

#include "zorvane/api/openapi/operation.h"

namespace zorvane::api::openapi {

const std::vector<OperationDoc>& documented_operations();

}  // namespace zorvane::api::openapi
