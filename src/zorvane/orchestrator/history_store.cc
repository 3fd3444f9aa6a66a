/*
 * Keeps applied manifests and the service overrides as JSON in one SQLite key-value table. Work on
 * the database runs under mu_ and inside a transaction, through small helpers that turn a failed
 * step into a State error with the operation's own wording. Manifests are stored one per version
 * and ordered by the applied_at inside their JSON, so finding the newest means reading the head of
 * each; kept_head_ spares that while the counter in the database file is unchanged. After
 * close_blocking or a failed open, operations that need the database fail until reopen_blocking
 * succeeds.
 */
#include "zorvane/orchestrator/history_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <system_error>

#include "zorvane/log/log.h"
#include "zorvane/orchestrator/log_targets.h"
#include "zorvane/orchestrator/sqlite.h"
#include "zorvane/utils/files.h"

namespace zorvane::orchestrator {
using manifest::Manifest;
using manifest::read_manifest_json;
using manifest::read_service_overrides_json;
using manifest::ServiceOverrides;

namespace fs = std::filesystem;
using sqlite::Statement;
using sqlite::Transaction;

namespace {

// The half-open range from kManifestPrefix to kManifestEnd selects the manifest records alone:
// "manifest:1.2" falls inside it, while "service_overrides" sorts after its end.
constexpr std::string_view kManifestPrefix = "manifest:";
constexpr std::string_view kManifestEnd = "manifest~";  // '~' follows ':' and every byte of a version text
constexpr std::string_view kOverridesKey = "service_overrides";
// The cause reported when there is no connection, which is the state after close_blocking and
// after an open that failed.
constexpr const char* kClosed = "database is closed";

ZorvaneError failed(std::string_view text, std::string_view cause) {
  return ZorvaneError::state(fmt::format("{}: {}", text, cause));
}

std::string manifest_key(std::string_view version) { return std::string(kManifestPrefix) + std::string(version); }

// The begin step of every operation, with its own text for each kind.
Result<Transaction> begin(sqlite::Connection* db, Transaction::Kind kind) {
  const std::string_view text =
      kind == Transaction::Kind::Write ? "Failed to begin write transaction" : "Failed to begin read transaction";
  // The one null check for the connection. Callers pass db_.get() here first and dereference db_
  // only once this has succeeded, so a new operation must keep that order.
  if (db == nullptr) return failed(text, kClosed);
  std::string error;
  auto tx = Transaction::begin(*db, kind, error);
  if (!tx) return failed(text, error);
  return std::move(*tx);
}

// The "open table" step: a statement on "kv" prepares only when the table exists.
Result<Statement> prepare(sqlite::Connection& db, std::string_view sql) {
  std::string error;
  auto stmt = db.prepare(sql, error);
  if (!stmt) return failed("Failed to open table", error);
  return std::move(*stmt);
}

// Keys and values are bound as blobs to match the column type. SQLite never finds a TEXT value
// equal to a BLOB one, so a key bound as text would miss its row. Parameter indexes start at 1.
Result<void> bind_param(Statement& stmt, int index, std::string_view bytes, std::string_view text) {
  std::string error;
  if (!stmt.bind_blob(index, bytes, error)) return failed(text, error);
  return ok();
}

// One statement that changes rows, run to its end.
Result<void> run_change(Statement& stmt, std::string_view text) {
  // One step is enough because the INSERT and DELETE statements passed here return no rows.
  std::string error;
  if (stmt.step(error) == Statement::Step::Failed) return failed(text, error);
  return ok();
}

Result<void> commit(Transaction& tx, std::string_view text) {
  std::string error;
  if (!tx.commit(error)) return failed(text, error);
  return ok();
}

// Steps through a scan, handing every row to `row`. A failing first step is
// the scan's own failure (`start_text`), a later one a failed read of an item
// (`item_text`).
Result<void> for_each_row(Statement& scan, std::string_view start_text, std::string_view item_text,
                          const std::function<Result<void>(const Statement&)>& row) {
  // An empty scan succeeds without calling `row`. If the very first step fails the error carries
  // start_text; if three rows arrive and the fourth step fails it carries item_text. An error
  // returned by `row` ends the scan and is passed on as it is.
  std::string error;
  for (bool first = true;; first = false) {
    const Statement::Step step = scan.step(error);
    if (step == Statement::Step::Done) return ok();
    if (step == Statement::Step::Failed) return failed(first ? start_text : item_text, error);
    ZORVANE_TRY(row(scan));
  }
}

// The compact JSON of a stored value. The writer replaces invalid UTF-8
// rather than failing; anything it still throws becomes `text`'s error.
template <class T>
Result<std::string> to_stored_json(const T& value, std::string_view text) {
  try {
    return value.to_json_string();
  } catch (const std::exception& e) {
    return failed(text, e.what());
  }
}

// Whether `key` holds a value, inside the caller's transaction; the lookup
// statement is done with when this returns. `text` names its failure.
Result<bool> key_exists(sqlite::Connection& db, std::string_view key, std::string_view text) {
  ZORVANE_TRY_ASSIGN(Statement lookup, prepare(db, "SELECT 1 FROM kv WHERE key = ?1"));
  ZORVANE_TRY(bind_param(lookup, 1, key, text));
  std::string error;
  const Statement::Step step = lookup.step(error);
  if (step == Statement::Step::Failed) return failed(text, error);
  return step == Statement::Step::Row;
}

// One write transaction with one change of one key: `value` stored under it
// (replacing an earlier one), or the key removed when there is no value.
// `text` names the change's own failure. With `existed`, it is also told
// whether the key held a value before the change.
Result<void> write_key(sqlite::Connection* db, std::string_view key, const std::string* value, std::string_view text,
                       bool* existed = nullptr) {
  ZORVANE_TRY_ASSIGN(Transaction tx, begin(db, Transaction::Kind::Write));
  if (existed != nullptr) {
    // Looked up inside the write transaction, so no other writer can add or remove the key between
    // this answer and the change. It is set before the change runs, so it means something to the
    // caller only when the whole call succeeds.
    ZORVANE_TRY_ASSIGN(*existed, key_exists(*db, key, text));
  }
  // Removing a key that is not there deletes no row and still succeeds, which makes clearing
  // repeatable.
  ZORVANE_TRY_ASSIGN(Statement change,
                     prepare(*db, value != nullptr ? "INSERT OR REPLACE INTO kv (key, value) VALUES (?1, ?2)"
                                                   : "DELETE FROM kv WHERE key = ?1"));
  ZORVANE_TRY(bind_param(change, 1, key, text));
  if (value != nullptr) ZORVANE_TRY(bind_param(change, 2, *value, text));
  ZORVANE_TRY(run_change(change, text));
  return commit(tx, "Failed to commit transaction");
}

// Newest applied_at first, records without one last; stable, so ties keep
// the key order of the scan.
bool newer(const std::optional<Timestamp>& a, const std::optional<Timestamp>& b) {
  // With a time missing on either side, `a` comes first only if it alone has one. Two records
  // without a time compare false both ways, as the strict ordering of stable_sort requires.
  if (!a || !b) return a.has_value() && !b.has_value();
  return *a > *b;
}

void sort_newest_first(std::vector<Manifest>& manifests) {
  std::stable_sort(manifests.begin(), manifests.end(),
                   [](const Manifest& a, const Manifest& b) { return newer(a.applied_at, b.applied_at); });
}

// The key travels with the head so that a caller can delete the record or fetch its full value
// after sorting.
struct StoredHead {
  std::string key;
  ManifestHead head;
};

// Every manifest record's head, newest first as the listing orders them,
// inside the caller's read transaction.
Result<std::vector<StoredHead>> read_heads(sqlite::Connection& db) {
  // The order by time cannot be left to SQL, since applied_at lies inside the JSON value. The scan
  // delivers key order, each value is parsed only as far as its head, and the stable sort below
  // then puts the newest first.
  ZORVANE_TRY_ASSIGN(Statement scan, prepare(db, "SELECT key, value FROM kv WHERE key >= ?1 AND key < ?2 ORDER BY key"));
  ZORVANE_TRY(bind_param(scan, 1, kManifestPrefix, "Failed to scan manifests"));
  ZORVANE_TRY(bind_param(scan, 2, kManifestEnd, "Failed to scan manifests"));
  std::vector<StoredHead> heads;
  ZORVANE_TRY(for_each_row(scan, "Failed to scan manifests", "Failed to read manifest item",
                           [&](const Statement& row) -> Result<void> {
                             auto head = manifest::read_manifest_head_json(row.column_view(1));
                             // One unreadable record fails the whole listing, and with it the
                             // clean-up and the lookups of the latest manifest that build on it.
                             if (!head) return failed("Failed to deserialize manifest", head.error().to_string());
                             heads.push_back(StoredHead{row.column_bytes(0), std::move(head).value()});
                             return ok();
                           }));
  std::stable_sort(heads.begin(), heads.end(), [](const StoredHead& a, const StoredHead& b) {
    return newer(a.head.applied_at, b.head.applied_at);
  });
  return heads;
}

}  // namespace

// Opens nothing; a store becomes usable through open_locked, which with_config calls before
// handing it out.
HistoryStore::HistoryStore(fs::path path, Clock clock) : path_(std::move(path)), clock_(std::move(clock)) {}

HistoryStore::~HistoryStore() = default;

Result<std::shared_ptr<HistoryStore>> HistoryStore::with_config(fs::path data_dir, Clock clock) {
  std::shared_ptr<HistoryStore> store(new HistoryStore(data_dir / kFileName, std::move(clock)));
  // Nobody else can hold the store yet, but open_locked expects mu_ to be held. The guard is
  // declared after `store`, so on a failed open the mutex is unlocked before the store that
  // contains it is destroyed.
  std::lock_guard lock(store->mu_);
  ZORVANE_TRY(store->open_locked());
  return store;
}

// The caller holds mu_. The old connection goes first and db_ is set only at the end, so a failure
// at any step leaves the store closed rather than half open.
Result<void> HistoryStore::open_locked() {
  db_.reset();
  if (path_.has_parent_path()) {
    std::error_code ec;
    if (!create_private_directories(path_.parent_path(), ec)) {
      return failed("Failed to create database directory", ec.message());
    }
  }
  std::string error;
  auto db = sqlite::Connection::open(path_, kBusyTimeout, error);
  if (!db) return failed("Failed to create database", error);
  ZORVANE_TRY_ASSIGN(Transaction tx, begin(db.get(), Transaction::Kind::Write));
  // IF NOT EXISTS lets a reopen keep the rows of an existing database. Without a rowid the table
  // itself is ordered by key, which serves the range scans directly.
  if (!db->exec("CREATE TABLE IF NOT EXISTS kv (key BLOB PRIMARY KEY, value BLOB) WITHOUT ROWID", error)) {
    return failed("Failed to open table", error);
  }
  ZORVANE_TRY(commit(tx, "Failed to commit transaction"));
  // This moves the pointer and not the connection, so `tx`, still in scope, keeps referring to a
  // live object.
  db_ = std::move(db);
  return ok();
}

void HistoryStore::close_blocking() {
  std::lock_guard lock(mu_);
  db_.reset();
  kept_head_.reset();
}

// Reads the file change counter from SQLite's database header directly, without a query. It is
// four bytes at offset 24, most significant first: 0, 0, 1, 2 gives 258.
std::optional<std::uint32_t> HistoryStore::change_counter() const {
  const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  unsigned char bytes[4];
  const ssize_t n = ::pread(fd, bytes, sizeof bytes, 24);
  ::close(fd);
  // A file too short to hold the counter gives no value, the same as one that cannot be opened.
  if (n != static_cast<ssize_t>(sizeof bytes)) return std::nullopt;
  return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) | (std::uint32_t{bytes[2]} << 8) |
         std::uint32_t{bytes[3]};
}

// Without a counter there would be no way to tell later whether the head is stale, so nothing is
// kept. An empty `newest` is kept like any other: it records that the history has no manifests,
// which differs from kept_head_ itself being empty.
void HistoryStore::keep_head(std::optional<std::uint32_t> counter, std::optional<ManifestHead> newest) {
  if (!counter) {
    kept_head_.reset();
    return;
  }
  kept_head_ = KeptHead{*counter, std::move(newest)};
}

Result<void> HistoryStore::reopen_blocking() {
  std::lock_guard lock(mu_);
  // The file at the path may be a new one whose counter happens to match the kept number, so the
  // head must not outlive a reopen.
  kept_head_.reset();
  return open_locked();
}

// Holds no lock of its own: the two calls each take mu_ and run their own transactions. If the
// clean-up fails, the error is returned although the manifest is already stored.
Result<void> HistoryStore::append_manifest_blocking(const Manifest& manifest) {
  ZORVANE_TRY(insert_manifest_blocking(manifest));
  return cleanup_old_manifests_blocking();
}

Result<ManifestRecord> HistoryStore::insert_manifest_blocking(const Manifest& manifest) {
  // The time comes from clock_ and replaces any applied_at the caller passed. Since the key is the
  // version, applying 1, 2 and then 1 again leaves two records, with 1 as the newest.
  Manifest stamped{manifest.version, manifest.services, manifest.source, clock_()};
  // Serialized before mu_ is taken, so a failure here touches nothing and other callers do not
  // wait for it.
  ZORVANE_TRY_ASSIGN(const std::string value, to_stored_json(stamped, "Failed to serialize manifest"));
  std::lock_guard lock(mu_);
  bool replaced = false;
  ZORVANE_TRY(write_key(db_.get(), manifest_key(stamped.version), &value, "Failed to store manifest", &replaced));
  return replaced ? ManifestRecord::Replaced : ManifestRecord::Added;
}

Result<void> HistoryStore::cleanup_old_manifests_blocking() {
  std::lock_guard lock(mu_);
  std::vector<StoredHead> listed;
  {
    ZORVANE_TRY_ASSIGN(Transaction tx, begin(db_.get(), Transaction::Kind::Read));
    ZORVANE_TRY_ASSIGN(listed, read_heads(*db_));
    // Within the limit there is nothing to delete, and the heads just read are used to refresh the
    // kept one. The deleting path below leaves kept_head_ as it is, and the next head lookup
    // checks it by its counter.
    if (listed.size() <= kMaxManifests) {
      // Read under the transaction's shared lock: no writer commits meanwhile.
      keep_head(change_counter(), listed.empty() ? std::nullopt : std::optional<ManifestHead>(listed.front().head));
      return ok();
    }
  }
  // The read transaction ended with the block above. It has to, because SQLite does not start a
  // transaction inside another on the same connection.
  ZORVANE_TRY_ASSIGN(Transaction tx, begin(db_.get(), Transaction::Kind::Write));
  ZORVANE_TRY_ASSIGN(Statement remove, prepare(*db_, "DELETE FROM kv WHERE key = ?1"));
  // The list is newest first, so the entries from kMaxManifests on are the oldest, and records
  // without an applied_at are the first to go. With two records over the limit, the last two are
  // removed.
  for (std::size_t i = kMaxManifests; i < listed.size(); ++i) {
    // A key a concurrent clean-up already removed deletes no row: no error.
    ZORVANE_TRY(bind_param(remove, 1, listed[i].key, "Failed to remove old manifest"));
    ZORVANE_TRY(run_change(remove, "Failed to remove old manifest"));
    // SQLite refuses new bindings on a statement that has run until it is reset, so the next round
    // depends on this.
    remove.reset();
  }
  ZORVANE_TRY(commit(tx, "Failed to commit cleanup transaction"));
  // Cannot wrap below zero: lists of kMaxManifests or fewer returned above.
  const std::size_t removed = listed.size() - kMaxManifests;
  log::debug(kStoreTarget, fmt::format("Cleaned up {} old manifest(s), keeping latest {}", removed, kMaxManifests));
  return ok();
}

Result<std::vector<Manifest>> HistoryStore::list_manifests_blocking() {
  std::vector<Manifest> manifests;
  {
    std::lock_guard lock(mu_);
    ZORVANE_TRY_ASSIGN(Transaction tx, begin(db_.get(), Transaction::Kind::Read));
    ZORVANE_TRY_ASSIGN(Statement scan, prepare(*db_, "SELECT value FROM kv WHERE key >= ?1 AND key < ?2 ORDER BY key"));
    ZORVANE_TRY(bind_param(scan, 1, kManifestPrefix, "Failed to scan manifests"));
    ZORVANE_TRY(bind_param(scan, 2, kManifestEnd, "Failed to scan manifests"));
    ZORVANE_TRY(for_each_row(scan, "Failed to scan manifests", "Failed to read manifest item",
                             [&](const Statement& row) -> Result<void> {
                               auto parsed = read_manifest_json(row.column_view(0));
                               if (!parsed) return failed("Failed to deserialize manifest", parsed.error().to_string());
                               manifests.push_back(std::move(parsed).value());
                               return ok();
                             }));
  }
  // Sorted after mu_ is released, since the vector is local by now. The order is the same as that
  // of read_heads, so the first entry is the one get_latest_manifest_blocking picks from the same
  // data.
  sort_newest_first(manifests);
  return manifests;
}

Result<std::optional<Manifest>> HistoryStore::get_latest_manifest_blocking() {
  std::lock_guard lock(mu_);
  ZORVANE_TRY_ASSIGN(Transaction tx, begin(db_.get(), Transaction::Kind::Read));
  // The heads decide which record is newest, and only that one is then parsed in full.
  ZORVANE_TRY_ASSIGN(const std::vector<StoredHead> heads, read_heads(*db_));
  if (heads.empty()) return std::optional<Manifest>();
  ZORVANE_TRY_ASSIGN(Statement lookup, prepare(*db_, "SELECT value FROM kv WHERE key = ?1"));
  ZORVANE_TRY(bind_param(lookup, 1, heads.front().key, "Failed to read manifest item"));
  std::string error;
  const Statement::Step step = lookup.step(error);
  // Both reads share one transaction, so the key just listed must still have its row; finding none
  // is a failure here and not an empty result.
  if (step != Statement::Step::Row) return failed("Failed to read manifest item", error);
  auto parsed = read_manifest_json(lookup.column_view(0));
  if (!parsed) return failed("Failed to deserialize manifest", parsed.error().to_string());
  return std::optional<Manifest>(std::move(parsed).value());
}

Result<std::optional<ManifestHead>> HistoryStore::get_latest_manifest_head_blocking() {
  std::lock_guard lock(mu_);
  // The check of db_ sends a closed store on to begin for its error instead of answering from
  // memory. An unreadable counter compares unequal to the kept number, so that case also takes the
  // full read.
  if (db_ && kept_head_ && change_counter() == kept_head_->counter) return kept_head_->newest;
  ZORVANE_TRY_ASSIGN(Transaction tx, begin(db_.get(), Transaction::Kind::Read));
  ZORVANE_TRY_ASSIGN(std::vector<StoredHead> heads, read_heads(*db_));
  std::optional<ManifestHead> newest;
  if (!heads.empty()) newest = std::move(heads.front().head);
  // Read under the transaction's shared lock: no writer commits meanwhile.
  keep_head(change_counter(), newest);
  return newest;
}

Result<std::optional<ServiceOverrides>> HistoryStore::get_service_overrides_blocking() {
  std::lock_guard lock(mu_);
  ZORVANE_TRY_ASSIGN(Transaction tx, begin(db_.get(), Transaction::Kind::Read));
  ZORVANE_TRY_ASSIGN(Statement lookup, prepare(*db_, "SELECT value FROM kv WHERE key = ?1"));
  ZORVANE_TRY(bind_param(lookup, 1, kOverridesKey, "Failed to read service overrides"));
  std::string error;
  const Statement::Step step = lookup.step(error);
  if (step == Statement::Step::Failed) return failed("Failed to read service overrides", error);
  // No row means that no overrides were ever stored or that they were cleared, which is a success
  // with an empty optional.
  if (step == Statement::Step::Done) return std::optional<ServiceOverrides>();
  auto parsed = read_service_overrides_json(lookup.column_bytes(0));
  if (!parsed) return failed("Failed to deserialize service overrides", parsed.error().to_string());
  return std::optional<ServiceOverrides>(std::move(parsed).value());
}

// All overrides share one key, so each call replaces the previous set as a whole and merges
// nothing.
Result<void> HistoryStore::set_service_overrides_blocking(const ServiceOverrides& overrides) {
  ZORVANE_TRY_ASSIGN(const std::string value, to_stored_json(overrides, "Failed to serialize service overrides"));
  {
    std::lock_guard lock(mu_);
    ZORVANE_TRY(write_key(db_.get(), kOverridesKey, &value, "Failed to store service overrides"));
  }
  log::debug(kStoreTarget, "Stored service overrides");
  return ok();
}

Result<void> HistoryStore::clear_service_overrides_blocking() {
  {
    std::lock_guard lock(mu_);
    ZORVANE_TRY(write_key(db_.get(), kOverridesKey, nullptr, "Failed to remove service overrides"));
  }
  log::debug(kStoreTarget, "Cleared service overrides");
  return ok();
}

Result<void> HistoryStore::reset_blocking() {
  {
    std::lock_guard lock(mu_);
    ZORVANE_TRY_ASSIGN(Transaction tx, begin(db_.get(), Transaction::Kind::Write));
    // Covers every key, the overrides as well as the manifests. The keys are collected before the
    // first delete, because changing a table while a scan is stepping through it leaves open which
    // rows the scan still visits.
    ZORVANE_TRY_ASSIGN(Statement scan, prepare(*db_, "SELECT key FROM kv ORDER BY key"));
    std::vector<std::string> keys;
    ZORVANE_TRY(for_each_row(scan, "Failed to create range iterator", "Failed to read item during reset",
                             [&](const Statement& row) -> Result<void> {
                               keys.push_back(row.column_bytes(0));
                               return ok();
                             }));
    ZORVANE_TRY_ASSIGN(Statement remove, prepare(*db_, "DELETE FROM kv WHERE key = ?1"));
    for (const std::string& key : keys) {
      // Built for each key so that the error names the one that could not be removed.
      const std::string text = fmt::format("Failed to remove key '{}'", key);
      ZORVANE_TRY(bind_param(remove, 1, key, text));
      ZORVANE_TRY(run_change(remove, text));
      remove.reset();
    }
    // One commit covers all the deletes, so another connection sees either the full store or an
    // empty one. The table and the connection stay, and the store can be used at once without a
    // reopen.
    ZORVANE_TRY(commit(tx, "Failed to commit reset transaction"));
  }
  log::info(kStoreTarget, "Database store has been reset successfully");
  return ok();
}

}  // namespace zorvane::orchestrator
