// The state every record of one orchestrator shares (the original and the
// copies its loops hold), and the helpers its implementation files share.
// Internal to the orchestrator.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "zorvane/orchestrator/data_dir_lock.h"
#include "zorvane/orchestrator/maintenance.h"
#include "zorvane/orchestrator/manifest_ops.h"
#include "zorvane/orchestrator/orchestrator.h"
#include "zorvane/platform/system.h"
#include "zorvane/reconciler/loop/reconciler.h"
#include "zorvane/runtime/async_mutex.h"
#include "zorvane/runtime/task_handle.h"
#include "zorvane/utils/timestamp.h"

namespace zorvane::orchestrator {

// A loop's task slot: a handle while a loop was spawned and not yet stopped.
struct LoopSlot {
  runtime::AsyncMutex mu;
  std::optional<runtime::TaskHandle<void>> task;
};

// The LAN address as the watch loop reads it: afresh when the network's
// watch (platform::NetworkWatch, made before the first reading) heard of a
// change since the last reading, or when the system gives no watch; else the
// last reading again, which nothing has changed since. The kernel's notices
// make the idle loop's reading a single look at a socket.
class LanReading {
 public:
  // The address now, "127.0.0.1" when there is none (`found` tells which).
  std::string read(platform::System& system, bool& found);

 private:
  std::mutex mu_;
  bool watching_ = false;
  std::unique_ptr<platform::NetworkWatch> watch_;
  std::optional<std::pair<std::string, bool>> last_;
};

// A value behind an asynchronous mutex.
template <class T>
struct Guarded {
  runtime::AsyncMutex mu;
  T value{};
};

struct Orchestrator::Shared {
  Shared(boost::asio::any_io_executor executor, platform::System* system, std::unique_ptr<DataDirLock> data_lock,
         std::shared_ptr<HistoryStore> store,
         std::shared_ptr<reconciler::Reconciler> reconciler, ManifestOps ops, const OrchestratorConfig& config,
         std::chrono::nanoseconds loop_stop_wait);

  // The refresh slot holds a task, or the reconciler runs (asked in every
  // case).
  boost::asio::awaitable<bool> is_running();
  platform::System& system_ref() const;
  // What the data reset leaves for the orchestrator to make ready again.
  boost::asio::awaitable<Result<void>> renew_data_dir(std::filesystem::path data_dir);

  // First, so that it goes last: the data directory stays locked until
  // everything that works in it is gone.
  const std::unique_ptr<DataDirLock> data_lock;
  boost::asio::any_io_executor executor;
  platform::System* system;  // null: the process-wide one
  std::shared_ptr<HistoryStore> store;
  std::shared_ptr<reconciler::Reconciler> reconciler;
  ManifestOps ops;
  std::shared_ptr<runtime::AsyncMutex> lifecycle = std::make_shared<runtime::AsyncMutex>();
  Maintenance maintenance;
  const Timestamp started_at;
  const std::chrono::nanoseconds loop_stop_wait;

  LoopSlot refresh_task;
  LoopSlot ip_watch_task;
  Guarded<std::optional<std::string>> last_lan_ip;
  LanReading lan_reading;
  Guarded<bool> restored;  // the once-only restore: set when it has run
  Guarded<std::uint32_t> refresh_failures;
};

// The LAN address now, "127.0.0.1" when there is none (`found` tells which).
std::string lan_ip_or_loopback(platform::System& system, bool* found = nullptr);

}  // namespace zorvane::orchestrator
