#include "zorvane/orchestrator/maintenance.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <system_error>

#include "zorvane/orchestrator/store.h"
#include "zorvane/runtime/run_blocking.h"
#include "zorvane/utils/files.h"

namespace zorvane::orchestrator {
namespace fs = std::filesystem;

namespace {

// Removes the directory (when its metadata can be read) and makes it again.
Result<void> recreate_directory(const fs::path& dir, std::string_view what) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) == 0) {
    std::string error;
    if (!remove_tree_no_follow(dir, error)) {
      return ZorvaneError::state(fmt::format("Failed to remove {} directory: {}", what, error));
    }
  }
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return ZorvaneError::state(fmt::format("Failed to recreate {} directory: {}", what, ec.message()));
  return ok();
}

}  // namespace

Maintenance::Maintenance(fs::path data_dir, fs::path cache_dir, std::shared_ptr<Store> store,
                         std::shared_ptr<runtime::AsyncMutex> lifecycle_lock, RunningCheck orchestrator_running,
                         AfterDataReset after_data_reset)
    : data_dir_(std::move(data_dir)),
      cache_dir_(std::move(cache_dir)),
      store_(std::move(store)),
      lifecycle_(std::move(lifecycle_lock)),
      running_(std::move(orchestrator_running)),
      after_data_reset_(std::move(after_data_reset)) {}

boost::asio::awaitable<Result<runtime::AsyncMutex::Guard>> Maintenance::lock_stopped(const char* guard_text) {
  Result<runtime::AsyncMutex::Guard> guard = co_await lifecycle_->lock();
  if (!guard) co_return std::move(guard).error();
  const bool running = co_await running_();
  if (running) co_return ZorvaneError::state(guard_text);
  co_return guard;
}

boost::asio::awaitable<Result<void>> Maintenance::reset_database() {
  Result<runtime::AsyncMutex::Guard> guard =
      co_await lock_stopped("Cannot reset database while orchestrator is running");
  if (!guard) co_return std::move(guard).error();
  Result<void> reset = co_await store_->reset();
  co_return reset;
}

boost::asio::awaitable<Result<void>> Maintenance::reset_cache() {
  Result<runtime::AsyncMutex::Guard> guard = co_await lock_stopped("Cannot reset cache while orchestrator is running");
  if (!guard) co_return std::move(guard).error();
  auto job = [dir = cache_dir_] { return recreate_directory(dir, "cache"); };
  Result<void> done = co_await runtime::run_blocking(job);
  co_return done;
}

boost::asio::awaitable<Result<void>> Maintenance::reset_data() {
  Result<runtime::AsyncMutex::Guard> guard = co_await lock_stopped("Cannot reset data while orchestrator is running");
  if (!guard) co_return std::move(guard).error();
  // One job: the store is never left closed, even when the awaiter gives up.
  auto job = [dir = data_dir_, store = store_]() -> Result<void> {
    store->close_blocking();
    Result<void> recreated = recreate_directory(dir, "data");
    Result<void> reopened = store->reopen_blocking();
    if (!recreated) return recreated;
    return reopened;
  };
  Result<void> done = co_await runtime::run_blocking(job);
  if (!done || !after_data_reset_) co_return done;
  Result<void> after = co_await after_data_reset_();
  co_return after;
}

}  // namespace zorvane::orchestrator
