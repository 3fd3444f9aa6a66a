// A thin layer over one SQLite connection for the history store: opening a
// file in rollback-journal mode with full synchronisation, prepared
// statements with bound parameters only, and transactions that roll back
// unless committed. Failures are reported as SQLite's own texts; the store
// puts its fixed texts in front of them.
//
// Nothing here is thread-safe on its own: the store serialises every use of
// a connection behind its mutex.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zorvane::orchestrator::sqlite {

class Connection;

// A prepared statement; finalised when destroyed.
class Statement {
 public:
  Statement(Statement&& other) noexcept : stmt_(other.stmt_), db_(other.db_) { other.stmt_ = nullptr; }
  Statement& operator=(Statement&&) = delete;
  ~Statement();

  // Binds bytes as a BLOB (copied by SQLite). Parameters count from 1.
  bool bind_blob(int index, std::string_view bytes, std::string& error);

  enum class Step { Row, Done, Failed };
  // One step; on Failed `error` receives SQLite's text.
  Step step(std::string& error);
  // Back to the start, bindings cleared, for the next use.
  void reset();
  // Column bytes of the current row (a BLOB or a text, as stored).
  std::string column_bytes(int index) const;
  // The same bytes without a copy, valid until the next step or reset.
  std::string_view column_view(int index) const;

 private:
  friend class Connection;
  Statement(sqlite3_stmt* stmt, sqlite3* db) : stmt_(stmt), db_(db) {}
  sqlite3_stmt* stmt_;
  sqlite3* db_;
};

class Connection {
 public:
  // Opens the file, creating it with mode 0600 (so that its journal is 0600
  // too), sets the busy time-out, the rollback journal
  // ("DELETE": no file besides the database at rest) and synchronous FULL,
  // and reads the schema once, so that a file that is not a database fails
  // here rather than at the first use. An empty file is a new database.
  static std::unique_ptr<Connection> open(const std::filesystem::path& path, std::chrono::milliseconds busy_timeout,
                                          std::string& error);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs SQL that takes no parameters and returns no rows we need.
  bool exec(const char* sql, std::string& error);
  std::optional<Statement> prepare(std::string_view sql, std::string& error);

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  sqlite3* db_;
};

// A transaction: BEGIN IMMEDIATE for writers (the write lock is taken at the
// start, waiting up to the busy time-out for another writer), BEGIN for
// readers. Rolled back when destroyed without a successful commit.
class Transaction {
 public:
  enum class Kind { Read, Write };
  static std::optional<Transaction> begin(Connection& db, Kind kind, std::string& error);
  Transaction(Transaction&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();

  bool commit(std::string& error);

 private:
  explicit Transaction(Connection* db) : db_(db) {}
  Connection* db_;
};

}  // namespace zorvane::orchestrator::sqlite
