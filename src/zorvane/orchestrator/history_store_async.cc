// The asynchronous face of the history store: each blocking operation as a
// job on the runtime's blocking pool. Every job holds the store and copies of
// its arguments, since it may outlive an awaiter that gave up.
#include "zorvane/orchestrator/history_store.h"
#include "zorvane/runtime/run_blocking.h"

namespace zorvane::orchestrator {

using manifest::Manifest;
using manifest::ServiceOverrides;

// Asio coroutines start suspended, so shared_from_this() and the move run only once the result is
// awaited: a call whose awaitable is dropped stores nothing, and the caller must keep the store
// alive until the await begins. The store must be owned by a shared_ptr, as with_config returns
// it.
boost::asio::awaitable<Result<void>> HistoryStore::append_manifest(Manifest manifest) {
  // The moved manifest is const inside the job, because the lambda is not mutable; the blocking
  // insert reads it and stamps a copy.
  auto job = [self = shared_from_this(), manifest = std::move(manifest)] {
    return self->append_manifest_blocking(manifest);
  };
  Result<void> appended = co_await runtime::run_blocking(job);
  co_return appended;
}

// Runs the insert without the clean-up, so the history may stay above 10 records until
// cleanup_old_manifests is awaited.
boost::asio::awaitable<Result<ManifestRecord>> HistoryStore::insert_manifest(Manifest manifest) {
  auto job = [self = shared_from_this(), manifest = std::move(manifest)] {
    return self->insert_manifest_blocking(manifest);
  };
  Result<ManifestRecord> inserted = co_await runtime::run_blocking(job);
  co_return inserted;
}

// Meant to follow insert_manifest. As two jobs the pair is not atomic: other calls on the store
// can run between them.
boost::asio::awaitable<Result<void>> HistoryStore::cleanup_old_manifests() {
  auto job = [self = shared_from_this()] { return self->cleanup_old_manifests_blocking(); };
  Result<void> cleaned = co_await runtime::run_blocking(job);
  co_return cleaned;
}

boost::asio::awaitable<Result<std::vector<Manifest>>> HistoryStore::list_manifests() {
  auto job = [self = shared_from_this()] { return self->list_manifests_blocking(); };
  Result<std::vector<Manifest>> listed = co_await runtime::run_blocking(job);
  co_return listed;
}

boost::asio::awaitable<Result<std::optional<Manifest>>> HistoryStore::get_latest_manifest() {
  auto job = [self = shared_from_this()] { return self->get_latest_manifest_blocking(); };
  Result<std::optional<Manifest>> latest = co_await runtime::run_blocking(job);
  co_return latest;
}

// The kept head is consulted inside the job, so even an answer that needs no query goes through
// the blocking pool.
boost::asio::awaitable<Result<std::optional<ManifestHead>>> HistoryStore::get_latest_manifest_head() {
  auto job = [self = shared_from_this()] { return self->get_latest_manifest_head_blocking(); };
  Result<std::optional<ManifestHead>> head = co_await runtime::run_blocking(job);
  co_return head;
}

boost::asio::awaitable<Result<std::optional<ServiceOverrides>>> HistoryStore::get_service_overrides() {
  auto job = [self = shared_from_this()] { return self->get_service_overrides_blocking(); };
  Result<std::optional<ServiceOverrides>> overrides = co_await runtime::run_blocking(job);
  co_return overrides;
}

boost::asio::awaitable<Result<void>> HistoryStore::set_service_overrides(ServiceOverrides overrides) {
  // The overrides are moved out of the coroutine's parameter, so nothing after this line may read
  // them.
  auto job = [self = shared_from_this(), overrides = std::move(overrides)] {
    return self->set_service_overrides_blocking(overrides);
  };
  Result<void> stored = co_await runtime::run_blocking(job);
  co_return stored;
}

boost::asio::awaitable<Result<void>> HistoryStore::clear_service_overrides() {
  auto job = [self = shared_from_this()] { return self->clear_service_overrides_blocking(); };
  Result<void> cleared = co_await runtime::run_blocking(job);
  co_return cleared;
}

// One job covers the whole reset, which empties the table in a single transaction.
boost::asio::awaitable<Result<void>> HistoryStore::reset() {
  auto job = [self = shared_from_this()] { return self->reset_blocking(); };
  Result<void> done = co_await runtime::run_blocking(job);
  co_return done;
}

}  // namespace zorvane::orchestrator
