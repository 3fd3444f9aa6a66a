/*
 * Runs the manifest history store against real SQLite files in a temporary directory. Calls go
 * through the asynchronous forms on a small runtime or straight to the blocking ones, while a
 * second raw connection plants records behind the store's back and reads what it left in the file.
 * Injected clocks make the order of records predictable where a test depends on it. The crash test
 * starts this same binary again as a child that appends until it is killed, then opens the child's
 * database and reads it. The database file is what links the two processes, and an environment
 * variable tells the child its role.
 */
#include "zorvane/orchestrator/history_store.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "support/child_process.h"
#include "support/file_modes.h"
#include "support/run_async.h"
#include "support/temp_dir.h"
#include "zorvane/log/log.h"
#include "zorvane/platform/system.h"
#include "zorvane/runtime/runtime.h"

namespace zorvane::orchestrator {
using manifest::Manifest;
using manifest::ServiceOverrides;

namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Builds a manifest with services svc0, svc1 and so on, leaving `source` and `applied_at` unset.
// make_manifest("a", 2) gives version "a" with svc0 and svc1, so the number of services can tell
// two records of one version apart.
Manifest make_manifest(const std::string& version, int services = 1) {
  Manifest m;
  m.version = version;
  for (int i = 0; i < services; ++i) {
    const std::string name = "svc" + std::to_string(i);
    // Each service comes from parsing a whole one-service document, whose version "x" is thrown
    // away. The {{HostLanIp}} placeholder stays in the source so that a test can see whether
    // storing renders it.
    auto parsed =
        Manifest::from_string(R"({"version":"x","services":{")" + name +
                              R"(":{"label":"S","source":"https://h/{{HostLanIp}}","type":"binary","binary":"b"}}})");
    m.services.emplace(name, parsed.value().services.at(name));
  }
  return m;
}

// Raw access to the database file, as another program would see it.
class RawDb {
 public:
  // Opened without the create flag, so the file must exist already: tests open a store on it
  // first. The busy timeout lets a statement wait up to 5 seconds for a lock the store holds.
  explicit RawDb(const fs::path& file) {
    sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr);
    sqlite3_busy_timeout(db_, 5000);
  }
  ~RawDb() { sqlite3_close(db_); }
  // Writes one record past every check the store makes, which is how the tests plant malformed
  // JSON. Outside an explicit transaction each put commits by itself.
  void put(const std::string& key, const std::string& value) {
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db_, "INSERT OR REPLACE INTO kv (key, value) VALUES (?1, ?2)", -1, &s, nullptr);
    // Bound as a blob because SQLite never treats a text value as equal to a blob: a key bound as
    // text would be a different key from the store's.
    sqlite3_bind_blob(s, 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
    sqlite3_bind_blob(s, 2, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(s), SQLITE_DONE) << sqlite3_errmsg(db_);
    sqlite3_finalize(s);
  }
  // Runs one statement and returns the first column of each row as bytes. It also serves for
  // statements without rows, such as BEGIN IMMEDIATE, where the result is simply empty.
  std::vector<std::string> column(const char* sql) {
    std::vector<std::string> out;
    sqlite3_stmt* s = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql, -1, &s, nullptr), SQLITE_OK) << sqlite3_errmsg(db_);
    while (sqlite3_step(s) == SQLITE_ROW) {
      // SQLite returns a null pointer for NULL and also for a zero-length blob; both become an
      // empty string here. The pointer stays valid only until the next step or finalize, so the
      // bytes are copied at once.
      const auto* text = static_cast<const char*>(sqlite3_column_blob(s, 0));
      out.emplace_back(text == nullptr ? "" : std::string(text, static_cast<size_t>(sqlite3_column_bytes(s, 0))));
    }
    sqlite3_finalize(s);
    return out;
  }

 private:
  sqlite3* db_ = nullptr;
};

// A clock that moves one second per reading, so that order is certain.
struct SteppingClock {
  // Held by shared_ptr so that the function given to the store and the test's own object advance
  // and read the same time.
  std::shared_ptr<Timestamp> now = std::make_shared<Timestamp>(Timestamp{} + std::chrono::hours(24 * 365 * 55));
  HistoryStore::Clock clock() const {
    // The time is advanced before it is returned, so after an append `*now` equals the stamp just
    // stored. Three appends are stamped start+1s, start+2s and start+3s.
    return [now = now] { return *now += std::chrono::seconds(1); };
  }
};

class HistoryStoreTest : public ::testing::Test {
 protected:
  // Each call makes a new store with its own connection to the same file, so calling it twice
  // gives two independent writers. The "data" directory does not exist before the first call;
  // with_config has to create it.
  std::shared_ptr<HistoryStore> open(HistoryStore::Clock clock = utc_now) {
    auto store = HistoryStore::with_config(dir_.path() / "data", std::move(clock));
    EXPECT_TRUE(store.ok()) << store.error();
    return store.value();
  }
  fs::path db_file() const { return dir_.path() / "data" / "zorvane.db"; }
  std::vector<std::string> versions(HistoryStore& store) {
    auto listed = testing::run_async(rt_, store.list_manifests());
    EXPECT_TRUE(listed.ok()) << listed.error();
    std::vector<std::string> out;
    for (const Manifest& m : listed.value()) out.push_back(m.version);
    return out;
  }
  // A void helper, as ASSERT requires. A failed assertion leaves only this helper; the calling
  // test goes on.
  void append(HistoryStore& store, const Manifest& m) {
    auto appended = testing::run_async(rt_, store.append_manifest(m));
    ASSERT_TRUE(appended.ok()) << appended.error();
  }

  testing::TempDir dir_;
  // Declared after the directory so that it is destroyed first: the runtime is gone before the
  // temporary files are.
  runtime::Runtime rt_{2};
};

TEST_F(HistoryStoreTest, FreshDatabaseHoldsNothingAndOneFileAtRest) {
  auto store = open();
  auto latest = testing::run_async(rt_, store->get_latest_manifest());
  ASSERT_TRUE(latest.ok()) << latest.error();
  // An empty history is a successful answer holding nothing, not an error.
  EXPECT_FALSE(latest.value().has_value());
  auto overrides = testing::run_async(rt_, store->get_service_overrides());
  ASSERT_TRUE(overrides.ok()) << overrides.error();
  EXPECT_FALSE(overrides.value().has_value());
  EXPECT_TRUE(versions(*store).empty());

  append(*store, make_manifest("1"));
  // Rollback journal: nothing beside the database once a commit is done.
  std::vector<std::string> files;
  // Listed while the store is still open, so a journal or WAL file kept by an idle connection
  // would show up.
  for (const auto& e : fs::directory_iterator(db_file().parent_path())) files.push_back(e.path().filename());
  EXPECT_EQ(files, std::vector<std::string>{"zorvane.db"});
  RawDb raw(db_file());
  // WAL mode is recorded in the database file, so a fresh connection that answers "delete" shows
  // the store did not switch the file to WAL.
  EXPECT_EQ(raw.column("PRAGMA journal_mode"), std::vector<std::string>{"delete"});
  const auto schema = raw.column("SELECT sql FROM sqlite_schema WHERE name = 'kv'");
  ASSERT_EQ(schema.size(), 1u);
  EXPECT_NE(schema[0].find("key BLOB PRIMARY KEY, value BLOB) WITHOUT ROWID"), std::string::npos) << schema[0];
}

// The history holds the services' overrides (a sync service's keys): under
// the usual mask of 022 the file, and the journal a write transaction keeps
// beside it, are the owner's alone.
TEST_F(HistoryStoreTest, TheFileAndItsJournalAreTheOwnersAlone) {
  // Under mask 022 a file created with SQLite's default mode would come out as 0644, so 0600 can
  // only be the store's doing.
  const testing::ScopedMask mask(022);
  using testing::mode_of;
  auto store = open();
  RawDb raw(db_file());
  (void)raw.column("BEGIN IMMEDIATE");
  // BEGIN IMMEDIATE only takes the write lock; the journal file appears when the first page is
  // changed, which this put does.
  raw.put("service_overrides", R"({"syncd":{"env":{"SYNC_KEY":"k"}}})");
  fs::path journal = db_file();
  journal += "-journal";
  EXPECT_EQ(mode_of(db_file()), 0600u);
  // Must be checked before the ROLLBACK below, which deletes the journal. SQLite gives a journal
  // the permissions of its database file.
  EXPECT_EQ(mode_of(journal), 0600u);
  (void)raw.column("ROLLBACK");
}

TEST_F(HistoryStoreTest, StoresOnlyManifestAndOverrideKeysWithCompactUnrenderedJson) {
  auto store = open();
  // The version carries both kinds of quote and a second statement. Spliced into SQL text it would
  // break the insert or drop the table; bound as a parameter it is just bytes of the key.
  Manifest m = make_manifest("v'1\"; DROP TABLE kv; --");
  m.source = "/etc/m.json";
  append(*store, m);
  ServiceOverrides overrides;
  overrides.services["svc0"].env["A"] = "1";
  ASSERT_TRUE(testing::run_async(rt_, store->set_service_overrides(overrides)).ok());

  // As the sqlite3 program shows them.
  auto shown = platform::make_os_system()->run_command({"sqlite3", db_file().string(), "select key from kv"});
  ASSERT_TRUE(shown.ok()) << shown.error();
  // No ORDER BY is given, yet the order is known: a table without rowid is walked in key order,
  // and 'm' sorts before 's'.
  EXPECT_EQ(shown.value().out, "manifest:v'1\"; DROP TABLE kv; --\nservice_overrides\n") << shown.value().err;
  RawDb raw(db_file());
  const auto values = raw.column("SELECT value FROM kv ORDER BY key");
  EXPECT_EQ(values[0].find('\n'), std::string::npos);
  // rfind with position 0 can match only at the start, so this is a prefix test. JSON escapes the
  // double quote in the version and leaves the single quote alone.
  EXPECT_EQ(values[0].rfind(R"({"version":"v'1\"; DROP TABLE kv; --","services":{)", 0), 0u) << values[0];
  EXPECT_NE(values[0].find("{{HostLanIp}}"), std::string::npos);
  // The input had no applied_at, so its presence shows the stamp was added to the stored copy.
  EXPECT_NE(values[0].find(R"("source":"/etc/m.json","applied_at":")"), std::string::npos);
  EXPECT_EQ(values[1], overrides.to_json_string());

  auto back = testing::run_async(rt_, store->get_service_overrides());
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(back.value(), overrides);
  ASSERT_TRUE(testing::run_async(rt_, store->clear_service_overrides()).ok());
  ASSERT_TRUE(testing::run_async(rt_, store->clear_service_overrides()).ok());  // nothing stored: no error
  EXPECT_FALSE(testing::run_async(rt_, store->get_service_overrides()).value().has_value());
}

TEST_F(HistoryStoreTest, AsynchronousFormsWorkOnTheBlockingPoolNotTheRuntime) {
  auto worker = std::make_shared<std::thread::id>();
  // The store reads its clock while inserting, so the clock records which thread did the database
  // work.
  auto store = open([worker] {
    *worker = std::this_thread::get_id();
    return utc_now();
  });
  auto caller = [&]() -> boost::asio::awaitable<std::thread::id> {
    // Read before the co_await, since the coroutine may resume on another thread of the runtime.
    const std::thread::id runtime_thread = std::this_thread::get_id();
    auto appended = co_await store->append_manifest(make_manifest("1"));
    EXPECT_TRUE(appended.ok());
    co_return runtime_thread;
  };
  const std::thread::id runtime_thread = testing::run_async(rt_, caller());
  // A default id would mean the clock was never called, and the two comparisons below would then
  // pass without proving anything.
  EXPECT_NE(*worker, std::thread::id());
  EXPECT_NE(*worker, runtime_thread);
  EXPECT_NE(*worker, std::this_thread::get_id());
}

TEST_F(HistoryStoreTest, ReplacedVersionMovesToTheFrontWithANewTime) {
  SteppingClock clock;
  auto store = open(clock.clock());
  Manifest a = make_manifest("a");
  a.applied_at = Timestamp{};  // the input's time is never kept
  append(*store, a);
  append(*store, make_manifest("b"));
  // "a" is stamped at +1s, "b" at +2s, then "a" again at +3s under the same key. Two records
  // remain and "a" leads; the two services and the latest stamp checked below show that the new
  // record replaced the old one.
  append(*store, make_manifest("a", 2));
  EXPECT_EQ(versions(*store), (std::vector<std::string>{"a", "b"}));
  auto latest = store->get_latest_manifest_blocking().value().value();
  EXPECT_EQ(latest.services.size(), 2u);
  EXPECT_EQ(latest.applied_at, *clock.now);
}

TEST_F(HistoryStoreTest, EleventhVersionDropsTheOldestWithOneDebugLine) {
  SteppingClock clock;
  auto store = open(clock.clock());
  log::CaptureSink logs;
  for (int i = 1; i <= 10; ++i) append(*store, make_manifest(std::to_string(i)));
  // Checked before the eleventh append: exactly 10 records are within the limit and must not
  // trigger a clean-up.
  EXPECT_FALSE(logs.contains_text("Cleaned up"));
  append(*store, make_manifest("11"));
  // As text, "10" and "11" sort between "1" and "2", so this sequence can only come from ordering
  // by time.
  EXPECT_EQ(versions(*store), (std::vector<std::string>{"11", "10", "9", "8", "7", "6", "5", "4", "3", "2"}));
  EXPECT_EQ(logs.count(log::Level::Debug, "Cleaned up 1 old manifest(s), keeping latest 10"), 1u);
}

TEST_F(HistoryStoreTest, RecordsWithoutTimeSortLastAndGoFirstTiesKeepKeyOrder) {
  // Each append gets the same time, so "a" and "b" tie and key order decides: "a" is listed first
  // although "b" was stored first.
  auto fixed = [] { return Timestamp{} + std::chrono::hours(1); };
  auto store = open(fixed);
  append(*store, make_manifest("b"));
  append(*store, make_manifest("a"));
  {
    RawDb raw(db_file());
    // This key sorts before the other two, so finding it last shows that the missing time
    // outweighs the key.
    raw.put("manifest:0-untimed", R"({"version":"0-untimed","services":{}})");
  }
  EXPECT_EQ(versions(*store), (std::vector<std::string>{"a", "b", "0-untimed"}));

  // Three records are stored already, so c0 to c6 bring the count to 10 and c7 makes 11. Only then
  // does a clean-up remove one, the last in listing order, which is the untimed record.
  for (int i = 0; i < 8; ++i) append(*store, make_manifest("c" + std::to_string(i)));
  auto listed = versions(*store);
  EXPECT_EQ(listed.size(), 10u);
  EXPECT_EQ(std::find(listed.begin(), listed.end(), "0-untimed"), listed.end());
}

TEST_F(HistoryStoreTest, CorruptRecordFailsListingAndLaterAppendsAfterTheirInsert) {
  auto store = open();
  {
    RawDb raw(db_file());
    raw.put("manifest:bad", "{not json");
  }
  auto listed = store->list_manifests_blocking();
  ASSERT_FALSE(listed.ok());
  EXPECT_EQ(listed.error().to_string().rfind("State error: Failed to deserialize manifest: ", 0), 0u) << listed.error();
  EXPECT_FALSE(store->get_latest_manifest_blocking().ok());
  // The insert succeeds and commits; the error comes from the clean-up, which meets the bad record
  // although only two are stored. The key list below shows that "good" stayed.
  auto appended = testing::run_async(rt_, store->append_manifest(make_manifest("good")));
  ASSERT_FALSE(appended.ok());
  EXPECT_EQ(appended.error().to_string().rfind("State error: Failed to deserialize manifest: ", 0), 0u);
  RawDb raw(db_file());
  EXPECT_EQ(raw.column("SELECT key FROM kv"), (std::vector<std::string>{"manifest:bad", "manifest:good"}));

  // Well-formed JSON of the wrong shape, so this exercises the type check rather than the syntax
  // check.
  raw.put("service_overrides", "[1]");
  auto overrides = store->get_service_overrides_blocking();
  ASSERT_FALSE(overrides.ok());
  EXPECT_EQ(overrides.error().to_string().rfind("State error: Failed to deserialize service overrides: ", 0), 0u);
}

// The head of the newest record says where it came from without reading its
// services: a record whose services no reader takes still gives its head.
TEST_F(HistoryStoreTest, TheNewestHeadIsReadWithoutItsServices) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> records;
    std::string version;  // empty: an error starting with `error`
    std::optional<std::string> source;
    std::optional<std::string> applied_at;
    std::string error;
  };
  const std::string unreadable = R"("services":{"s":{"type":"binary","restart":{"mode":5}}})";
  // In the first case "a" wins by its later time. In the third neither record has a time, so the
  // smaller key wins. The record that does not end already has its version when the text stops,
  // yet it must fail: the reader has to reach the end of the text, not just the fields it wants.
  const std::vector<Case> cases = {
      {"newest by time, not by key",
       {{"manifest:a", R"({"version":"a",)" + unreadable + R"(,"source":"https://h/m.json","applied_at":"2026-01-02T00:00:00Z"})"},
        {"manifest:b", R"({"version":"b","services":{},"applied_at":"2026-01-01T00:00:00Z"})"}},
       "a", "https://h/m.json", "2026-01-02T00:00:00Z", ""},
      {"array form",
       {{"manifest:v", R"(["v",{},"/etc/m.yaml","2026-01-01T00:00:00Z"])"}},
       "v", "/etc/m.yaml", "2026-01-01T00:00:00Z", ""},
      {"no source, no time, untimed after timed",
       {{"manifest:a", R"({"version":"a",)" + unreadable + R"(,"source":null})"},
        {"manifest:b", R"({"version":"b",)" + unreadable + "}"}},
       "a", std::nullopt, std::nullopt, ""},
      {"not JSON", {{"manifest:x", "{not json"}}, "", {}, {}, "syntax error while parsing object key"},
      {"JSON that does not end", {{"manifest:x", R"({"version":"x","services":{"s":{})"}}, "", {}, {}, "unexpected end of input"},
      {"not a record", {{"manifest:x", R"("text")"}}, "", {}, {}, "invalid type, expected struct Manifest"},
      {"no version", {{"manifest:x", R"({"services":{}})"}}, "", {}, {}, "missing field `version`"},
      {"source of another type", {{"manifest:x", R"({"version":"x","services":{},"source":5})"}}, "", {}, {},
       "source: invalid type: an integer, expected a string"},
      {"time that is no time", {{"manifest:x", R"({"version":"x","services":{},"applied_at":"yesterday"})"}}, "", {}, {},
       "applied_at: invalid RFC 3339 date-time \"yesterday\""},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A directory for each case (heads0, heads1 and so on) keeps one case's bad record from
    // failing the next.
    const fs::path data = dir_.path() / ("heads" + std::to_string(round++));
    auto store = HistoryStore::with_config(data).value();
    // Asked while the database is empty so that "none" becomes the kept answer; the read after the
    // raw puts must then notice another connection's commits.
    EXPECT_FALSE(store->get_latest_manifest_head_blocking().value().has_value());
    {
      RawDb raw(data / "zorvane.db");
      for (const auto& [key, value] : c.records) raw.put(key, value);
    }
    auto head = testing::run_async(rt_, store->get_latest_manifest_head());
    // An empty version marks an error case. Both the store's fixed text and the reader's cause are
    // checked, the cause by substring only.
    if (c.version.empty()) {
      ASSERT_FALSE(head.ok());
      const std::string text = head.error().to_string();
      EXPECT_EQ(text.rfind("State error: Failed to deserialize manifest: ", 0), 0u) << text;
      EXPECT_NE(text.find(c.error), std::string::npos) << text;
      continue;
    }
    ASSERT_TRUE(head.ok()) << head.error();
    ASSERT_TRUE(head.value().has_value());
    EXPECT_EQ(head.value()->version, c.version);
    EXPECT_EQ(head.value()->source, c.source);
    EXPECT_EQ(head.value()->applied_at.has_value(), c.applied_at.has_value());
    if (c.applied_at) {
      EXPECT_EQ(format_rfc3339(*head.value()->applied_at), *c.applied_at);
    }
  }
}

// The head kept between reads follows every writer of the file: this store,
// another connection, a reset, a close and reopen.
TEST_F(HistoryStoreTest, TheKeptHeadFollowsEveryWriterOfTheFile) {
  SteppingClock clock;
  auto store = open(clock.clock());
  // Condenses a head to "version@source", with "-" for no source, so that a change in either field
  // shows. "none" stands for an empty history.
  auto newest = [&] {
    auto head = store->get_latest_manifest_head_blocking();
    EXPECT_TRUE(head.ok()) << head.error();
    return head.ok() && head.value() ? head.value()->version + "@" + head.value()->source.value_or("-") : "none";
  };
  EXPECT_EQ(newest(), "none");
  append(*store, make_manifest("1"));
  EXPECT_EQ(newest(), "1@-");
  // Nothing was written since the last call, so this is the read that the kept head can answer.
  EXPECT_EQ(newest(), "1@-");
  {
    RawDb raw(db_file());
    // The year 2999 lies far beyond the stepping clock's stamps, so this record outranks version
    // "1".
    raw.put("manifest:2", R"({"version":"2","services":{},"source":"https://h/m.json","applied_at":"2999-01-01T00:00:00Z"})");
  }
  EXPECT_EQ(newest(), "2@https://h/m.json");
  {
    RawDb raw(db_file());
    // Same key, version and time with only the source changed: a kept head checked by version or
    // time alone would go stale here.
    raw.put("manifest:2", R"({"version":"2","services":{},"source":"/m.yaml","applied_at":"2999-01-01T00:00:00Z"})");
  }
  EXPECT_EQ(newest(), "2@/m.yaml");
  store->close_blocking();
  // A closed store must fail even though a head was kept before closing.
  EXPECT_FALSE(store->get_latest_manifest_head_blocking().ok());
  ASSERT_TRUE(store->reopen_blocking().ok());
  EXPECT_EQ(newest(), "2@/m.yaml");
  ASSERT_TRUE(store->reset_blocking().ok());
  // The reset is the store's own write, and it too must displace the kept head.
  EXPECT_EQ(newest(), "none");
}

TEST_F(HistoryStoreTest, ResetEmptiesEverythingAndKeepsTheTable) {
  auto store = open();
  log::CaptureSink logs;
  ASSERT_TRUE(testing::run_async(rt_, store->reset()).ok());  // empty table: commits all the same
  append(*store, make_manifest("1"));
  // Empty overrides are still a stored record, so the reset below has both kinds of key to remove.
  ASSERT_TRUE(store->set_service_overrides_blocking(ServiceOverrides{}).ok());
  ASSERT_TRUE(testing::run_async(rt_, store->reset()).ok());
  EXPECT_EQ(logs.count(log::Level::Info, "Database store has been reset successfully"), 2u);
  EXPECT_TRUE(versions(*store).empty());
  EXPECT_FALSE(store->get_service_overrides_blocking().value().has_value());
  RawDb raw(db_file());
  EXPECT_EQ(raw.column("SELECT name FROM sqlite_schema WHERE type = 'table'"), std::vector<std::string>{"kv"});
}

TEST_F(HistoryStoreTest, OpeningFailsForForeignFilesAndUncreatableDirectories) {
  // SQLite recognises its files by a fixed header at the start, which this content lacks.
  testing::write_file(dir_ / "foreign" / "zorvane.db", std::string(4096, 'x'));
  auto foreign = HistoryStore::with_config(dir_ / "foreign");
  ASSERT_FALSE(foreign.ok());
  EXPECT_EQ(foreign.error().to_string(), "State error: Failed to create database: file is not a database");

  // To SQLite a zero-length file is a valid empty database, so opening it must succeed and create
  // the table.
  testing::write_file(dir_ / "empty" / "zorvane.db", "");
  auto empty = HistoryStore::with_config(dir_ / "empty");
  ASSERT_TRUE(empty.ok()) << empty.error();
  EXPECT_TRUE(empty.value()->list_manifests_blocking().value().empty());

  testing::write_file(dir_ / "plain-file", "x");
  // The parent is a regular file, so no directory can be made below it. Only the start of the
  // message is compared, as the rest is the operating system's text.
  auto below_file = HistoryStore::with_config(dir_ / "plain-file" / "data");
  ASSERT_FALSE(below_file.ok());
  EXPECT_EQ(below_file.error().to_string().rfind("State error: Failed to create database directory: ", 0), 0u)
      << below_file.error();
}

TEST_F(HistoryStoreTest, ClosedStoreRefusesCallsUntilReopened) {
  auto store = open();
  append(*store, make_manifest("1"));
  store->close_blocking();
  auto listed = store->list_manifests_blocking();
  ASSERT_FALSE(listed.ok());
  // The fixed text names the first step of the refused call: a read transaction for the listing, a
  // write transaction for the append below.
  EXPECT_EQ(listed.error().to_string(), "State error: Failed to begin read transaction: database is closed");
  auto appended = store->append_manifest_blocking(make_manifest("2"));
  ASSERT_FALSE(appended.ok());
  EXPECT_EQ(appended.error().to_string(), "State error: Failed to begin write transaction: database is closed");
  ASSERT_TRUE(store->reopen_blocking().ok());
  // Version "2" is absent: the refused append left nothing behind to be written after reopening.
  EXPECT_EQ(versions(*store), std::vector<std::string>{"1"});
}

TEST_F(HistoryStoreTest, WritersOfTwoConnectionsWaitForEachOtherInsteadOfFailing) {
  auto first = open();
  // A second store on the same file has its own mutex, so only SQLite's write lock keeps the two
  // writers apart.
  auto second = open();
  std::atomic<int> failures{0};
  auto writer = [&](std::shared_ptr<HistoryStore> store, const std::string& prefix) {
    // The two threads append 30 distinct versions, each insert followed by a clean-up, and write
    // the overrides in between. A lock that failed at once instead of waiting would be counted as
    // a failure.
    for (int i = 0; i < 15; ++i) {
      if (!store->append_manifest_blocking(make_manifest(prefix + std::to_string(i))).ok()) ++failures;
      if (!store->set_service_overrides_blocking(ServiceOverrides{}).ok()) ++failures;
    }
  };
  std::thread a(writer, first, "a");
  std::thread b(writer, second, "b");
  a.join();
  b.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(versions(*first).size(), 10u);
}

// When the test binary is started again with this variable set, the global
// set-up turns it into an appending child that runs until it is killed.
constexpr const char* kAppenderVariable = "ZORVANE_HISTORY_APPENDER_DIR";

class HistoryAppenderChild : public ::testing::Environment {
 public:
  // Runs before the first test. In the child the loop never ends, so no test runs there; in an
  // ordinary run the variable is unset and this returns at once.
  void SetUp() override {
    const char* dir = std::getenv(kAppenderVariable);
    if (dir == nullptr) return;
    auto store = HistoryStore::with_config(dir).value();
    // With 25 versions in rotation and 10 kept, a version is long gone when its number comes round
    // again: before child-0 returns, 15 to 24 are stored. Once the history is full of these, every
    // append inserts an eleventh record and then removes one, so a kill can land in either
    // transaction.
    for (std::uint64_t n = 0;; ++n)
      (void)store->append_manifest_blocking(make_manifest("child-" + std::to_string(n % 25), 20));
  }
};
// Registered during static initialisation, before the tests start. GoogleTest takes ownership of
// the object, so it is never deleted here.
[[maybe_unused]] ::testing::Environment* const kHistoryAppenderChild =
    ::testing::AddGlobalTestEnvironment(new HistoryAppenderChild);

TEST_F(HistoryStoreTest, KillDuringAppendLeavesTheHistoryReadable) {
  {
    auto store = open();
    for (int i = 0; i < 5; ++i) append(*store, make_manifest("parent-" + std::to_string(i)));
  }
  // Resolves to the running test binary through Linux's /proc, so the child runs exactly this
  // code.
  const fs::path self = fs::read_symlink("/proc/self/exe");
  for (int round = 0; round < 8; ++round) {
    ::setenv(kAppenderVariable, (dir_.path() / "data").c_str(), 1);
    // The variable is set only around the spawn: the child inherits it, and later children of this
    // process do not.
    auto child = testing::ChildProcess::spawn({self.string()});
    ::unsetenv(kAppenderVariable);
    // Wait (as a failure guard only) until the child's records fill the history.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    for (;;) {
      RawDb raw(db_file());
      // '.' is the byte right after '-', so this half-open range is exactly the prefix
      // "manifest:child-". The casts are needed because SQLite sorts every text value below every
      // blob, so a plain text bound would not limit blob keys.
      if (raw.column("SELECT key FROM kv WHERE key >= CAST('manifest:child-' AS BLOB) AND key < CAST('manifest:child.' "
                     "AS BLOB)")
              .size() >= 5)
        break;
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the appending child never appended";
      std::this_thread::sleep_for(2ms);
    }
    // Delays the kill by 0 to 3.5 ms over the eight rounds, to hit different points of an append.
    std::this_thread::sleep_for(std::chrono::microseconds(500 * round));
    ::kill(child.pid(), SIGKILL);
    // The child is reaped before the file is opened again, so that the killed writer and its locks
    // are gone.
    child.reap();

    // Opening is where recovery happens: a journal left by the killed child is rolled back before
    // anything is read.
    auto store = open();
    auto listed = store->list_manifests_blocking();
    ASSERT_TRUE(listed.ok()) << "round " << round << ": " << listed.error();
    // Killed between the insert and the clean-up, 11 records may remain.
    EXPECT_GE(listed.value().size(), 10u) << "round " << round;
    EXPECT_LE(listed.value().size(), 11u) << "round " << round;
    // The child writes 20 services for each manifest and this process writes one, so any other
    // count would mean a damaged record.
    for (const Manifest& m : listed.value()) EXPECT_EQ(m.services.size(), m.version.starts_with("child") ? 20u : 1u);
    // Appending shows the file is writable again and brings the count back to the limit: from 11
    // leftovers this makes 12, and the clean-up removes two.
    append(*store, make_manifest("after-" + std::to_string(round)));
    const auto after = versions(*store);
    EXPECT_EQ(after.size(), 10u);
    EXPECT_EQ(after.front(), "after-" + std::to_string(round));
  }
}

}  // namespace
}  // namespace zorvane::orchestrator
