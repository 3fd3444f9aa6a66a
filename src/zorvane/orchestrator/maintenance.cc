#include "zorvane/orchestrator/maintenance.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/stat.h>

#include <string>
#include <system_error>
#include <vector>

#include "zorvane/orchestrator/history_store.h"
#include "zorvane/runtime/run_blocking.h"
#include "zorvane/utils/files.h"

namespace zorvane::orchestrator {
namespace fs = std::filesystem;

namespace {

// Removes every entry of the directory but `keep`.
bool empty_directory_except(const fs::path& dir, const std::string& keep, std::string& error) {
  std::error_code ec;
  std::vector<fs::path> entries;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename() != keep) entries.push_back(it->path());
  }
  if (ec) {
    error = ec.message();
    return false;
  }
  for (const fs::path& entry : entries) {
    if (!remove_tree_no_follow(entry, error)) return false;
  }
  return true;
}

// Removes the directory (when its metadata can be read) and makes it again;
// a real directory with an entry to keep is emptied around it instead.
Result<void> recreate_directory(const fs::path& dir, std::string_view what, const std::string& keep = {}) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) == 0) {
    std::string error;
    const bool removed = !keep.empty() && S_ISDIR(st.st_mode) ? empty_directory_except(dir, keep, error)
                                                              : remove_tree_no_follow(dir, error);
    if (!removed) return ZorvaneError::state(fmt::format("Failed to remove {} directory: {}", what, error));
  }
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return ZorvaneError::state(fmt::format("Failed to recreate {} directory: {}", what, ec.message()));
  return ok();
}

}  // namespace

Maintenance::Maintenance(fs::path data_dir, fs::path cache_dir, std::shared_ptr<Store> store,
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
  auto job = [dir = cache_dir_] { return recreate_directory(dir, "cache"); };
  Result<void> done = co_await runtime::run_blocking(job);
  co_return done;
}

boost::asio::awaitable<Result<void>> Maintenance::reset_data() {
  Result<runtime::AsyncMutex::Guard> guard = co_await lock_stopped("Cannot reset data while orchestrator is running");
  if (!guard) co_return std::move(guard).error();
  // One job: the store is never left closed, even when the awaiter gives up.
  auto job = [dir = data_dir_, store = store_, keep = hooks_.kept_data_entry]() -> Result<void> {
    store->close_blocking();
    Result<void> recreated = recreate_directory(dir, "data", keep);
    Result<void> reopened = store->reopen_blocking();
    if (!recreated) return recreated;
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
