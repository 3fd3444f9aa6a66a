// The change of the stored per-device service overrides with their immediate
// application: the overrides are stored (or removed), and when the
// reconciliation loop runs the newest stored manifest is applied again, so
// its pipeline merges what is stored now and its history record gets a new
// applied_at. While the loop does not run, or when no manifest was ever
// stored, the change only takes effect at the next application.
//
// Errors are passed on unchanged: the store's, then the pipeline's of
// ManifestOps::reapply_stored (the new overrides then stay stored while the
// reconciler keeps its manifest; a record that cannot be renewed is only a
// WARN there). Two
// changes may interleave; each re-applies what is stored when its pipeline
// is built.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "zorvane/manifest/service_overrides.h"
#include "zorvane/orchestrator/manifest_ops.h"
#include "zorvane/result.h"

namespace zorvane::orchestrator {

using manifest::ServiceOverrides;

boost::asio::awaitable<Result<void>> set_service_overrides(ManifestOps& ops, ServiceOverrides overrides);
boost::asio::awaitable<Result<void>> clear_service_overrides(ManifestOps& ops);

}  // namespace zorvane::orchestrator
