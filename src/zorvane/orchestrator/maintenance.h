// The resets of a stopped orchestrator: the history database emptied, the
// cache directory or the whole data directory emptied.
//
// Each reset holds the orchestrator's lifecycle lock (the one start takes;
// its place among the other locks: lock_order.h) from its running check to
// its end, so a start never runs alongside a reset, and is refused while the
// orchestrator runs, or while a service it started runs (see
// Hooks::running_services), with a fixed guard text that the control API
// looks for:
//   "Cannot reset database while orchestrator is running"
//   "Cannot reset cache while orchestrator is running"
//   "Cannot reset data while orchestrator is running"
// (all ZorvaneError::state). A directory is emptied in place, never removed:
// a configured directory that is a link to one is resolved once, when it is
// opened, and keeps being that link, and its target is what is emptied (the
// link is where the user chose to keep the data); below it no link is
// followed (a link inside loses itself, not what it names). A missing
// directory is made, private (0700). The reset of the data directory closes
// the history store first and opens a fresh one afterwards, so later writes
// reach the new file instead of an unlinked one, and keeps the directory
// lock's file in place, so the lock is held throughout; a directory that
// had gone and is made anew is locked (Hooks::lock_data_dir) before the
// fresh store writes into it. A reset that empties the history (database or
// data) also makes the orchestrator forget the manifest it holds in memory,
// still under the lock: a start after it runs nothing until a manifest is
// set.
// File work runs on the blocking pool. None logs of its own.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "zorvane/result.h"
#include "zorvane/runtime/async_mutex.h"

namespace zorvane::orchestrator {

class HistoryStore;

class Maintenance {
 public:
  // Orchestrator::is_running: the refresh loop's task is held or the
  // reconciliation loop runs.
  using RunningCheck = std::function<boost::asio::awaitable<bool>()>;
  // What the orchestrator adds to the resets; every member may be empty.
  struct Hooks {
    // Run after a successful reset of the database or the data, still under
    // the lock: the manifest held in memory is forgotten.
    std::function<boost::asio::awaitable<void>()> forget_manifest;
    // Run after a successful data reset, still under the lock: what else
    // lived in the data directory makes itself ready again (the instance
    // markers' directory). Its error is the reset's.
    std::function<boost::asio::awaitable<Result<void>>()> after_data_reset;
    // The name of an entry of the data directory that the data reset leaves
    // in place: the directory lock's file.
    std::string kept_data_entry;
    // Run on the blocking pool once the data directory is emptied (or made,
    // when it had gone), before the history store opens again: the lock
    // taken on the lock file now in it, when that is not the one held. Its
    // error is the reset's, and the store then stays closed (the directory
    // is another orchestrator's).
    std::function<Result<void>()> lock_data_dir;
    // The services the orchestrator started that still run, even while it is
    // stopped (a start on request): their markers, logs and sources are in
    // use, so every reset is refused while there is one, with its guard text
    // followed by " (services still running: {names})".
    std::function<boost::asio::awaitable<std::vector<std::string>>()> running_services;
  };

  Maintenance(std::filesystem::path data_dir, std::filesystem::path cache_dir, std::shared_ptr<HistoryStore> store,
              std::shared_ptr<runtime::AsyncMutex> lifecycle_lock, RunningCheck orchestrator_running,
              Hooks hooks = {});

  // HistoryStore::reset; its error unchanged.
  boost::asio::awaitable<Result<void>> reset_database();
  // "Failed to remove cache directory: {}", "Failed to recreate cache
  // directory: {}" with the system's text; a missing directory is created.
  boost::asio::awaitable<Result<void>> reset_cache();
  // "Failed to remove data directory: {}", "Failed to recreate data
  // directory: {}"; the lock's error; then the store's own error if the
  // fresh database cannot be opened. After a failed removal the store is
  // opened again over what is left, so it stays closed only when the lock
  // is refused.
  boost::asio::awaitable<Result<void>> reset_data();

  const std::shared_ptr<runtime::AsyncMutex>& lifecycle_lock() const { return lifecycle_; }

 private:
  // Takes the lock and runs the guard; the guard's error or the held lock.
  boost::asio::awaitable<Result<runtime::AsyncMutex::Guard>> lock_stopped(const char* guard_text);

  std::filesystem::path data_dir_;
  std::filesystem::path cache_dir_;
  std::shared_ptr<HistoryStore> store_;
  std::shared_ptr<runtime::AsyncMutex> lifecycle_;
  RunningCheck running_;
  Hooks hooks_;
};

}  // namespace zorvane::orchestrator
