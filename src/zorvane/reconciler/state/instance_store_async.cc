// The asynchronous face of the instance store: each blocking operation as a
// job on the runtime's blocking pool (a load the cached listing answers is
// answered on the caller's thread). Every job holds the store and copies of
// its arguments, since it may outlive an awaiter that gave up.
#include "zorvane/reconciler/state/instance_store.h"
#include "zorvane/manifest/service.h"
#include "zorvane/runtime/run_blocking.h"

namespace zorvane::reconciler {

using manifest::is_single_path_component;

boost::asio::awaitable<Result<MarkerListing>> InstanceStore::list_markers(bool use_cache) {
  // A fresh listing is in memory: no job for it.
  if (use_cache) {
    if (MarkerListing fresh = fresh_listing()) co_return fresh;
  }
  auto job = [self = shared_from_this(), use_cache] { return self->list_markers_blocking(use_cache); };
  Result<MarkerListing> listing = co_await runtime::run_blocking(job);
  co_return listing;
}

boost::asio::awaitable<Result<std::optional<InstanceMarker>>> InstanceStore::load(std::string name) {
  // A marker the cached listing holds is a copy in memory: no job for it.
  if (is_single_path_component(name)) {
    if (std::optional<InstanceMarker> cached = cached_marker(name)) co_return std::move(cached);
  }
  auto job = [self = shared_from_this(), name = std::move(name)] { return self->load_blocking(name); };
  Result<std::optional<InstanceMarker>> marker = co_await runtime::run_blocking(job);
  co_return marker;
}

boost::asio::awaitable<Result<void>> InstanceStore::save(InstanceMarker marker) {
  auto job = [self = shared_from_this(), marker = std::move(marker)] { return self->save_blocking(marker); };
  Result<void> saved = co_await runtime::run_blocking(job);
  co_return saved;
}

boost::asio::awaitable<Result<void>> InstanceStore::remove(std::string name) {
  auto job = [self = shared_from_this(), name = std::move(name)] { return self->remove_blocking(name); };
  Result<void> removed = co_await runtime::run_blocking(job);
  co_return removed;
}

}  // namespace zorvane::reconciler
