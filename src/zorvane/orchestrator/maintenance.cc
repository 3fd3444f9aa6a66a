#include "zorvane/orchestrator/maintenance.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <string>
#include <system_error>
#include <vector>

#include "zorvane/orchestrator/history_store.h"
#include "zorvane/runtime/run_blocking.h"
#include "zorvane/utils/files.h"

namespace zorvane::orchestrator {
namespace fs = std::filesystem;

namespace {

// Empties the directory in place, all but `keep` (the target of a link to
// one, the link kept: the link is the user's choice of where the data
// lives), or makes it, private, when it is missing.
Result<void> empty_directory(const fs::path& dir, std::string_view what, const std::string& keep = {}) {
  std::string error;
  if (!empty_directory_no_follow(dir, keep, error)) {
    return ZorvaneError::state(fmt::format("Failed to remove {} directory: {}", what, error));
  }
  std::error_code ec;
  if (!create_private_directories(dir, ec)) {
    return ZorvaneError::state(fmt::format("Failed to recreate {} directory: {}", what, ec.message()));
  }
  return ok();
}

}  // namespace

Maintenance::Maintenance(fs::path data_dir, fs::path cache_dir, std::shared_ptr<HistoryStore> store,
                         std::shared_ptr<runtime::AsyncMutex> lifecycle_lock, RunningCheck orchestrator_running,
                         Hooks hooks)
    : data_dir_(std::move(data_dir)),
      cache_dir_(std::move(cache_dir)),
      store_(std::move(store)),
      lifecycle_(std::move(lifecycle_lock)),
      running_(std::move(orchestrator_running)),
      hooks_(std::move(hooks)) {}

boost::asio::awaitable<Result<runtime::AsyncMutex::Guard>> Maintenance::lock_stopped(const char* guard_text) {
  Result<runtime::AsyncMutex::Guard> guard = co_await lifecycle_->lock();
  if (!guard) co_return std::move(guard).error();
  const bool running = co_await running_();
  if (running) co_return ZorvaneError::state(guard_text);
  if (hooks_.running_services) {
    const std::vector<std::string> names = co_await hooks_.running_services();
    if (!names.empty()) {
      co_return ZorvaneError::state(fmt::format("{} (services still running: {})", guard_text, fmt::join(names, ", ")));
    }
  }
  co_return guard;
}

boost::asio::awaitable<Result<void>> Maintenance::reset_database() {
  Result<runtime::AsyncMutex::Guard> guard =
      co_await lock_stopped("Cannot reset database while orchestrator is running");
  if (!guard) co_return std::move(guard).error();
  Result<void> reset = co_await store_->reset();
  if (reset && hooks_.forget_manifest) co_await hooks_.forget_manifest();
  co_return reset;
}

boost::asio::awaitable<Result<void>> Maintenance::reset_cache() {
  Result<runtime::AsyncMutex::Guard> guard = co_await lock_stopped("Cannot reset cache while orchestrator is running");
  if (!guard) co_return std::move(guard).error();
  auto job = [dir = cache_dir_] { return empty_directory(dir, "cache"); };
  Result<void> done = co_await runtime::run_blocking(job);
  co_return done;
}

boost::asio::awaitable<Result<void>> Maintenance::reset_data() {
  Result<runtime::AsyncMutex::Guard> guard = co_await lock_stopped("Cannot reset data while orchestrator is running");
  if (!guard) co_return std::move(guard).error();
  // One job: an awaiter that gives up never leaves the store closed.
  auto job = [dir = data_dir_, store = store_, keep = hooks_.kept_data_entry,
              lock = hooks_.lock_data_dir]() -> Result<void> {
    store->close_blocking();
    Result<void> emptied = empty_directory(dir, "data", keep);
    // Locked before the store writes into it: a directory made anew is never
    // another orchestrator's to take meanwhile. One that is taken by then
    // is not this orchestrator's: its store stays closed.
    if (lock) ZORVANE_TRY(lock());
    Result<void> reopened = store->reopen_blocking();
    if (!emptied) return emptied;
    return reopened;
  };
  Result<void> done = co_await runtime::run_blocking(job);
  if (!done) co_return done;
  // The history is gone whatever follows.
  if (hooks_.forget_manifest) co_await hooks_.forget_manifest();
  if (!hooks_.after_data_reset) co_return done;
  Result<void> after = co_await hooks_.after_data_reset();
  co_return after;
}

}  // namespace zorvane::orchestrator
