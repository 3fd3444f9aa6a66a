// The manifest history store: the newest 10 applied manifests and the stored
// per-device service overrides, in the SQLite file data_dir/"zorvane.db".
//
// One table "kv" (key BLOB PRIMARY KEY, value BLOB) WITHOUT ROWID, so keys
// sort bytewise. Only two kinds of key are ever written: "manifest:" followed
// by a manifest's version, holding the manifest as compact JSON with
// `applied_at` set to the time it was stored, and "service_overrides",
// holding the overrides as compact JSON. Values are read back with the plain
// JSON readers, without manifest validation. Keys and values are always bound
// as parameters, never written into SQL text.
//
// Durability: rollback journal with synchronous FULL, so at rest there is one
// file and a commit is on disk when it returns; a writer killed at any moment
// leaves the last committed state (the journal is rolled back at the next
// open).
//
// Shared by reference count between the orchestrator, its loops and the
// control API. Calls on one HistoryStore are serialised by its mutex (one
// connection); writers of different connections or processes are serialised
// by SQLite (BEGIN IMMEDIATE, waiting up to kBusyTimeout for the write lock).
//
// The *_blocking operations do the database work on the calling thread; the
// asynchronous forms run them on the runtime's blocking pool (an awaiter that
// gives up gets the cancelled error at once while the job runs to its end).
//
// Every failure is ZorvaneError::state with one of the fixed texts below
// followed by the cause (SQLite's, the JSON reader's or the operating
// system's text). Log target "zorvane::orchestrator::store".
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "zorvane/manifest/manifest.h"
#include "zorvane/manifest/manifest_head.h"
#include "zorvane/manifest/service_overrides.h"
#include "zorvane/result.h"
#include "zorvane/utils/timestamp.h"

namespace zorvane::orchestrator {

using manifest::Manifest;
using manifest::ManifestHead;
using manifest::ServiceOverrides;

namespace sqlite {
class Connection;
}

// What an insert of a manifest found under its version: no record (a new
// version), or one it replaced.
enum class ManifestRecord { Added, Replaced };

class HistoryStore : public std::enable_shared_from_this<HistoryStore> {
 public:
  static constexpr std::size_t kMaxManifests = 10;
  static constexpr std::chrono::milliseconds kBusyTimeout{5000};
  static constexpr const char* kFileName = "zorvane.db";

  // The clock that stamps `applied_at` (tests set their own).
  using Clock = std::function<Timestamp()>;

  // Creates the data directory with its parents ("Failed to create database
  // directory: "), opens or creates the file ("Failed to create database: ",
  // also for a file that is not a database; an empty file becomes a new
  // database), then creates table "kv" in one write transaction ("Failed to
  // begin write transaction: ", "Failed to open table: ", "Failed to commit
  // transaction: "). Blocking.
  static Result<std::shared_ptr<HistoryStore>> with_config(std::filesystem::path data_dir, Clock clock = utc_now);

  const std::filesystem::path& path() const { return path_; }

  // insert_manifest_blocking, then cleanup_old_manifests in transactions of
  // its own, returning its result; the inserted record stays committed
  // whatever that returns.
  Result<void> append_manifest_blocking(const Manifest& manifest);
  // The insert of append_manifest alone: stores a copy stamped with the
  // current time under "manifest:"+version in one write transaction,
  // replacing a record of the same version ("Failed to serialize manifest: ",
  // "Failed to begin write transaction: ", "Failed to open table: ", "Failed
  // to store manifest: ", "Failed to commit transaction: "), and says
  // whether it replaced one. On success the record is committed; on failure
  // nothing changed.
  Result<ManifestRecord> insert_manifest_blocking(const Manifest& manifest);
  // When more than 10 records are stored, removes those past the newest 10
  // (ordered as the listing orders them, by their heads) in
  // one write transaction ("Failed to remove old manifest: ", "Failed to
  // commit cleanup transaction: ") and logs DEBUG "Cleaned up {} old
  // manifest(s), keeping latest 10". With 10 or fewer nothing is opened.
  Result<void> cleanup_old_manifests_blocking();
  // Every record of ["manifest:", "manifest~"), newest `applied_at` first,
  // records without one last; ties keep the ascending key order. One bad
  // record fails the whole listing ("Failed to begin read transaction: ",
  // "Failed to open table: ", "Failed to scan manifests: ", "Failed to read
  // manifest item: ", "Failed to deserialize manifest: ").
  Result<std::vector<Manifest>> list_manifests_blocking();
  // The first of the listing, or none. Only that record is read whole: the
  // others are ordered by their heads (below), which one bad record still
  // fails as the listing does.
  Result<std::optional<Manifest>> get_latest_manifest_blocking();
  // The head of the record get_latest_manifest would return, or none, read
  // without reading any record's services (the manifest refresh asks this
  // every few minutes, and a stored manifest of 500 services takes
  // megabytes of memory to read whole; see manifest_head.h). A record that
  // is not JSON, or whose version, source or applied_at has the wrong type,
  // fails as the listing does ("Failed to deserialize manifest: ").
  // The answer is kept with the file's change counter, which every writer
  // of the file (this connection or another) moves when it commits: while
  // the counter stands, the kept head is returned without a query.
  Result<std::optional<ManifestHead>> get_latest_manifest_head_blocking();

  // None when nothing is stored ("Failed to begin read transaction: ",
  // "Failed to open table: ", "Failed to read service overrides: ", "Failed
  // to deserialize service overrides: ").
  Result<std::optional<ServiceOverrides>> get_service_overrides_blocking();
  // Inserts or replaces, then logs DEBUG "Stored service overrides" ("Failed
  // to serialize service overrides: ", "Failed to store service overrides: "
  // and the transaction texts).
  Result<void> set_service_overrides_blocking(const ServiceOverrides& overrides);
  // Removes them (nothing stored is no error), then logs DEBUG "Cleared
  // service overrides" ("Failed to remove service overrides: " and the
  // transaction texts).
  Result<void> clear_service_overrides_blocking();

  // Removes every key in one write transaction ("Failed to create range
  // iterator: ", "Failed to read item during reset: ", "Failed to remove key
  // '{key}': ", "Failed to commit reset transaction: "), then logs INFO
  // "Database store has been reset successfully". The file and the empty
  // table stay.
  Result<void> reset_blocking();

  // Closes the connection (waiting for a call in progress); until reopen
  // every call fails with its first step's text and "database is closed".
  // For the data reset, which removes the file.
  void close_blocking();
  // Opens the file again as with_config does (creating it and the table).
  Result<void> reopen_blocking();

  // The asynchronous forms, on the blocking pool.
  boost::asio::awaitable<Result<void>> append_manifest(Manifest manifest);
  boost::asio::awaitable<Result<ManifestRecord>> insert_manifest(Manifest manifest);
  boost::asio::awaitable<Result<void>> cleanup_old_manifests();
  boost::asio::awaitable<Result<std::vector<Manifest>>> list_manifests();
  boost::asio::awaitable<Result<std::optional<Manifest>>> get_latest_manifest();
  boost::asio::awaitable<Result<std::optional<ManifestHead>>> get_latest_manifest_head();
  boost::asio::awaitable<Result<std::optional<ServiceOverrides>>> get_service_overrides();
  boost::asio::awaitable<Result<void>> set_service_overrides(ServiceOverrides overrides);
  boost::asio::awaitable<Result<void>> clear_service_overrides();
  boost::asio::awaitable<Result<void>> reset();

  ~HistoryStore();

 private:
  HistoryStore(std::filesystem::path path, Clock clock);
  // Opens the file and creates the table; mu_ held.
  Result<void> open_locked();
  // The file's change counter (the 4 bytes at offset 24 of a SQLite file),
  // or none when it cannot be read.
  std::optional<std::uint32_t> change_counter() const;
  // Keeps the newest head as of `counter`; mu_ held.
  void keep_head(std::optional<std::uint32_t> counter, std::optional<ManifestHead> newest);

  std::filesystem::path path_;
  Clock clock_;
  std::mutex mu_;  // one call at a time on the connection
  std::unique_ptr<sqlite::Connection> db_;
  struct KeptHead {
    std::uint32_t counter = 0;
    std::optional<ManifestHead> newest;
  };
  std::optional<KeptHead> kept_head_;  // under mu_
};

}  // namespace zorvane::orchestrator
