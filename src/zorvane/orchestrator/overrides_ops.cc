/*
 * Both operations change the store first and then call reapply, which reads the newest manifest
 * back from the store and, while the reconciler's loop runs, sends it through ops.reapply_stored.
 * The first error ends the sequence and is returned.
 */
#include "zorvane/orchestrator/overrides_ops.h"

#include "zorvane/orchestrator/history_store.h"

namespace zorvane::orchestrator {
using manifest::Manifest;
using manifest::ServiceOverrides;

namespace {

// After a change of the stored overrides: the newest manifest again, when
// the loop runs.
boost::asio::awaitable<Result<void>> reapply(ManifestOps& ops) {
  Result<std::optional<Manifest>> latest = co_await ops.store()->get_latest_manifest();
  if (!latest) co_return std::move(latest).error();
  // An empty history is a success: the change is stored and there is nothing to apply it to.
  if (!latest.value()) co_return ok();
  const bool running = co_await ops.reconciler()->is_running();
  if (!running) co_return ok();
  Result<Manifest> applied = co_await ops.reapply_stored(std::move(*latest.value()));
  if (!applied) co_return std::move(applied).error();
  co_return ok();
}

}  // namespace

boost::asio::awaitable<Result<void>> set_service_overrides(ManifestOps& ops, ServiceOverrides overrides) {
  Result<void> stored = co_await ops.store()->set_service_overrides(std::move(overrides));
  // A failed write stops here, so no manifest is applied again for overrides that were not stored.
  if (!stored) co_return stored;
  Result<void> reapplied = co_await reapply(ops);
  co_return reapplied;
}

boost::asio::awaitable<Result<void>> clear_service_overrides(ManifestOps& ops) {
  Result<void> cleared = co_await ops.store()->clear_service_overrides();
  if (!cleared) co_return cleared;
  Result<void> reapplied = co_await reapply(ops);
  co_return reapplied;
}

}  // namespace zorvane::orchestrator
