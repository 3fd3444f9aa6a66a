/*
 * Opens a database file, runs SQL on it and turns SQLite's return codes into a bool, an empty
 * optional, a null pointer or a Step, with the error text in the caller's string. A Transaction
 * keeps a pointer to its Connection and must end before it. Error texts are read right after the
 * failing call, because a later call on the same connection can replace them.
 */
#include "zorvane/orchestrator/sqlite.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "zorvane/utils/files.h"

namespace zorvane::orchestrator::sqlite {

Statement::~Statement() {
  if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

bool Statement::bind_blob(int index, std::string_view bytes, std::string& error) {
  // An empty view still binds a zero-length BLOB, never NULL.
  static const char kEmpty = 0;
  // The data pointer of an empty view may be null, and SQLite binds NULL for a null pointer.
  const char* data = bytes.empty() ? &kEmpty : bytes.data();
  if (sqlite3_bind_blob64(stmt_, index, data, bytes.size(), SQLITE_TRANSIENT) != SQLITE_OK) {
    error = sqlite3_errmsg(db_);
    return false;
  }
  return true;
}

Statement::Step Statement::step(std::string& error) {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return Step::Row;
  if (rc == SQLITE_DONE) return Step::Done;
  error = sqlite3_errmsg(db_);
  return Step::Failed;
}

void Statement::reset() {
  // The return code is dropped: it only repeats the failure of the last step, which step has
  // already reported.
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

std::string Statement::column_bytes(int index) const { return std::string(column_view(index)); }

std::string_view Statement::column_view(int index) const {
  // The pointer is fetched before the size, the order SQLite recommends. A NULL and a zero-length
  // BLOB both come out as an empty view.
  const void* data = sqlite3_column_blob(stmt_, index);
  const int size = sqlite3_column_bytes(stmt_, index);
  if (data == nullptr || size <= 0) return {};
  return std::string_view(static_cast<const char*>(data), static_cast<size_t>(size));
}

std::unique_ptr<Connection> Connection::open(const std::filesystem::path& path, std::chrono::milliseconds busy_timeout,
                                             std::string& error) {
  // SQLite would create the file for everyone to read (0644), and a journal
  // or WAL file takes the database file's mode: created here first, all of
  // them are the owner's alone. A file that exists keeps its mode.
  const int made = ::open(path.c_str(), O_RDONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC, kPrivateFileMode);
  if (made < 0) {
    error = std::generic_category().message(errno);
    return nullptr;
  }
  ::close(made);
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually returns a handle even on failure, and it has to be closed; it is null only
    // when memory for it ran out.
    error = raw != nullptr ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
    if (raw != nullptr) sqlite3_close(raw);
    return nullptr;
  }
  std::unique_ptr<Connection> db(new Connection(raw));
  sqlite3_extended_result_codes(raw, 1);
  // Set before the first statement, so that the schema read already waits for a lock.
  sqlite3_busy_timeout(raw, static_cast<int>(busy_timeout.count()));
  // The schema read comes first: it is what tells a foreign file apart.
  if (!db->exec("SELECT count(*) FROM sqlite_schema", error) || !db->exec("PRAGMA journal_mode=DELETE", error) ||
      !db->exec("PRAGMA synchronous=FULL", error)) {
    return nullptr;
  }
  return db;
}

// Unlike sqlite3_close, this accepts statements not yet finalised and frees the handle after the
// last of them.
Connection::~Connection() { sqlite3_close_v2(db_); }

bool Connection::exec(const char* sql, std::string& error) {
  char* message = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) != SQLITE_OK) {
    error = message != nullptr ? message : sqlite3_errmsg(db_);
    sqlite3_free(message);
    return false;
  }
  return true;
}

std::optional<Statement> Connection::prepare(std::string_view sql, std::string& error) {
  sqlite3_stmt* stmt = nullptr;
  // The length is passed because a string view need not end in a zero byte.
  if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK) {
    error = sqlite3_errmsg(db_);
    if (stmt != nullptr) sqlite3_finalize(stmt);
    return std::nullopt;
  }
  return Statement(stmt, db_);
}

std::optional<Transaction> Transaction::begin(Connection& db, Kind kind, std::string& error) {
  if (!db.exec(kind == Kind::Write ? "BEGIN IMMEDIATE" : "BEGIN", error)) return std::nullopt;
  return Transaction(&db);
}

Transaction::~Transaction() {
  // Null after a commit or a move, when there is nothing left to roll back.
  if (db_ == nullptr) return;
  std::string ignored;
  (void)db_->exec("ROLLBACK", ignored);
}

bool Transaction::commit(std::string& error) {
  if (!db_->exec("COMMIT", error)) return false;  // still open: the destructor rolls it back
  db_ = nullptr;
  return true;
}

}  // namespace zorvane::orchestrator::sqlite
