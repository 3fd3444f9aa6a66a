/*
 * Checks what the manifest operations leave in three places: the answer, the history file and the
 * list of manifests that a recording reconciler was handed. The tests run against a real SQLite
 * store in a temporary directory, a fake system that starts with no network and no home, and a
 * loopback HTTP server for the URL cases. Some states cannot be reached through the store, such as
 * corrupt or untimed records, so helpers write and read the database file over connections of
 * their own. Each operation is run to its end before the next line of a test looks at the results.
 */
#include "zorvane/orchestrator/manifest_ops.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <functional>
#include <set>

#include "support/loopback_http_server.h"
#include "support/recording_reconciler.h"
#include "support/run_async.h"
#include "support/temp_dir.h"
#include "zorvane/log/log.h"
#include "zorvane/orchestrator/history_store.h"
#include "zorvane/orchestrator/overrides_ops.h"
#include "zorvane/orchestrator/transient_secret.h"
#include "zorvane/platform/fake_system.h"
#include "zorvane/runtime/runtime.h"

namespace zorvane::orchestrator {
using manifest::Manifest;
using manifest::Platform;
using manifest::ServiceConfig;
using manifest::ServiceOverrides;

namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::CannedResponse;
using testing::LoopbackHttpServer;

// One binary service whose environment and arguments use templates.
std::string manifest_json(const std::string& version, const std::string& extra = "") {
  // The extra text lands between the version and the services and has to bring its own trailing
  // comma. For example, an extra of "source":"x", gives
  // {"version":"1","source":"x","services":...}.
  return R"({"version":")" + version + R"(",)" + extra +
         R"("services":{"api":{"label":"API","source":"https://h/api.tgz","type":"binary","binary":"bin/api",)"
         R"("env":{"LAN":"{{HostLanIp}}","HOME":"{{HostHomeDir}}","SECRET":"{{HostTransientSecret}}"},)"
         R"("args":["--data={{OrchestratorDataDir}}"]}}})";
}

Manifest parse(const std::string& json) { return Manifest::from_string(json).value(); }

// One statement on the database file through a connection of its own.
void raw_sql(const fs::path& db, const std::string& sql) {
  sqlite3* c = nullptr;
  // A failed ASSERT leaves only this helper, not the test that called it. A failed statement is
  // just noted, so the connection is still closed.
  ASSERT_EQ(sqlite3_open(db.c_str(), &c), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(c, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(c);
  sqlite3_close(c);
}

// Every key of the file, read without the store.
std::multiset<std::string> stored_keys(const fs::path& db) {
  // Needs no open store, so it also works for the cases that close theirs.
  std::multiset<std::string> keys;
  sqlite3* c = nullptr;
  sqlite3_open(db.c_str(), &c);
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(c, "SELECT key FROM kv", -1, &s, nullptr);
  while (sqlite3_step(s) == SQLITE_ROW) {
    // The key is a blob without a terminating zero, so its length has to come from SQLite.
    keys.emplace(static_cast<const char*>(sqlite3_column_blob(s, 0)), static_cast<size_t>(sqlite3_column_bytes(s, 0)));
  }
  sqlite3_finalize(s);
  sqlite3_close(c);
  return keys;
}

class ManifestOpsTest : public ::testing::Test {
 protected:
  // The store is opened first because the pipeline sources carry a pointer to it. The secret, the
  // system and the reconciler are ready by then from their member initialisers.
  ManifestOpsTest() {
    store_ = HistoryStore::with_config(dir_ / "data").value();
    PipelineSources sources;
    sources.platform = Platform{"darwin", "arm64"};
    sources.secret = secret_;
    sources.data_dir = dir_ / "data";
    sources.cache_dir = dir_ / "cache";
    sources.store = store_;
    sources.system = &system_;
    ops_.emplace(sources, reconciler_);
  }

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return testing::run_async(rt_, std::move(task));
  }
  // Returns a reference into received_, which the next call overwrites, so a reference from an
  // earlier call must not be used after it. The index counts hand-overs from 0, at throws when
  // there were fewer, and the service has to be a binary one because the pointer is followed
  // unchecked.
  const ServiceConfig::Binary& active_api(size_t index) {
    received_ = reconciler_->received();
    return *received_.at(index).services.at("api").config.binary();
  }
  // Puts any bytes under any key, replacing a row with the same key. Both values are bound as
  // blobs because SQLite does not treat a text and a blob as equal even when their bytes match, so
  // a text key would sit beside the store's record and not replace it.
  void write_raw(const std::string& key, const std::string& value) {
    sqlite3* db = nullptr;
    sqlite3_open((dir_ / "data" / "zorvane.db").c_str(), &db);
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO kv (key, value) VALUES (?1, ?2)", -1, &s, nullptr);
    sqlite3_bind_blob(s, 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
    sqlite3_bind_blob(s, 2, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(s), SQLITE_DONE);
    sqlite3_finalize(s);
    sqlite3_close(db);
  }

  testing::TempDir dir_;
  runtime::Runtime rt_{2};
  platform::FakeSystem system_;  // no network, no home: the fallbacks
  std::shared_ptr<const TransientSecret> secret_ = std::make_shared<TransientSecret>(TransientSecret::generate());
  std::shared_ptr<testing::RecordingReconciler> reconciler_ = std::make_shared<testing::RecordingReconciler>();
  std::shared_ptr<HistoryStore> store_;
  std::optional<ManifestOps> ops_;
  // Keeps the list alive that the references from active_api point into.
  std::vector<Manifest> received_;
};

TEST_F(ManifestOpsTest, StoresTheManifestUnrenderedAndHandsOverTheRenderedOne) {
  // Set up before the call so that the warnings written while the pipeline runs are caught.
  log::CaptureSink logs;
  auto set = run(ops_->apply(parse(manifest_json("1"))));
  ASSERT_TRUE(set.ok()) << set.error();
  EXPECT_FALSE(set.value().resolved.applied_at.has_value());  // the input's, not the store's time
  EXPECT_EQ(set.value().resolved.services.at("api").config.binary()->env.at("LAN"), "{{HostLanIp}}");
  EXPECT_TRUE(set.value().new_version);

  const auto& active = active_api(0);
  EXPECT_EQ(active.env.at("LAN"), "127.0.0.1");
  EXPECT_EQ(active.env.at("HOME"), "/tmp");
  EXPECT_EQ(active.env.at("SECRET"), secret_->reveal());
  EXPECT_EQ(active.args, std::vector<std::string>{"--data=" + (dir_ / "data").string()});
  EXPECT_TRUE(logs.contains(log::Level::Warn, "Failed to detect LAN IP, using 127.0.0.1 as fallback"));
  EXPECT_TRUE(logs.contains(log::Level::Warn, "Failed to detect home directory, using /tmp as fallback"));

  auto stored = store_->get_latest_manifest_blocking().value();
  ASSERT_TRUE(stored.has_value());
  // The record keeps the template, so a later application can fill in the values of its own time,
  // as the second half of this test does with the address and the home directory.
  EXPECT_EQ(stored->services.at("api").config.binary()->env.at("SECRET"), "{{HostTransientSecret}}");
  EXPECT_TRUE(stored->applied_at.has_value());
  // The secret reaches neither the database file nor any log line.
  EXPECT_EQ(testing::read_file(dir_ / "data" / "zorvane.db").find(secret_->reveal()), std::string::npos);
  for (const auto& e : logs.events()) EXPECT_EQ(e.line().find(secret_->reveal()), std::string::npos) << e.line();

  // Again, with a LAN address and a home now known: the same history entry,
  // the new values rendered.
  system_.set_default_interface(platform::InterfaceAddresses{"en0", {"192.168.1.20"}});
  system_.set_home_dir(fs::path("/Users/a"));
  auto again = run(ops_->apply(parse(manifest_json("1"))));
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_FALSE(again.value().resolved.applied_at.has_value());
  // The version is in the history from the first application, so it is not new, and the count of 1
  // below shows that its record was replaced and not added to.
  EXPECT_FALSE(again.value().new_version);
  EXPECT_EQ(active_api(1).env.at("LAN"), "192.168.1.20");
  EXPECT_EQ(active_api(1).env.at("HOME"), "/Users/a");
  EXPECT_EQ(store_->list_manifests_blocking().value().size(), 1u);
}

// What an answer says is what happened. A new manifest is recorded before it
// is handed over: a refusal leaves the reconciler and the history as they
// were, and a clean-up that fails after the record committed is no refusal.
// The newest record applied again is handed over first: a record that cannot
// be renewed is a warning, not a failure.
TEST_F(ManifestOpsTest, ARefusalChangesNothingAndASuccessIsRecorded) {
  // Set goes through apply and Reapply through reapply_stored. The table runs both against the
  // same kinds of breakage, because they differ in whether the history or the reconciler comes
  // first.
  enum class Op { Set, Reapply };
  struct Case {
    const char* name;
    Op op;
    std::function<void(HistoryStore&, const fs::path& db)> before;  // breaks the history
    Manifest manifest;
    // A trailing * means that only the text before it has to match: "Template error: *" accepts
    // any message that starts with "Template error: ".
    std::string error;    // empty: the call succeeds
    bool handed_over;
    std::string warning;  // the start of a WARN line, when one is due
    bool recorded;        // the history holds the version afterwards
  };
  Manifest bad = parse(manifest_json("bad"));
  // Put in after parsing, so the document itself is valid and the failure comes from rendering the
  // argument.
  bad.services.at("api").config.binary()->args = {"{{unclosed"};
  const auto nothing = [](HistoryStore&, const fs::path&) {};
  // The pipeline still gets through with a closed store: the error expected for Set is that of the
  // write transaction, which comes after it.
  const auto closed = [](HistoryStore& store, const fs::path&) { store.close_blocking(); };
  const auto corrupt_older = [](HistoryStore&, const fs::path& db) {
    // Key and value are cast to blobs to match the form the store's own rows have. The cut-off
    // JSON does not hinder the insert of another version, but the clean-up fails when it reads
    // this record.
    raw_sql(db, "INSERT INTO kv VALUES (CAST('manifest:old' AS BLOB), CAST('{broken' AS BLOB))");
  };
  const std::string closed_text = "State error: Failed to begin write transaction: database is closed";
  const Case cases[] = {
      {"pipeline failure", Op::Set, nothing, bad, "Template error: *", false, "", false},
      {"history cannot be written", Op::Set, closed, parse(manifest_json("2")), closed_text, false, "", false},
      {"clean-up fails after the record", Op::Set, corrupt_older, parse(manifest_json("2")), "", true,
       "Manifest 2 recorded, but older history records were not removed: State error: Failed to deserialize "
       "manifest: ",
       true},
      {"applied again, record not renewed", Op::Reapply, closed, parse(manifest_json("2")), "", true,
       "Manifest 2 applied again, but its history record was not renewed: " + closed_text, false},
      {"applied again, pipeline failure", Op::Reapply, nothing, bad, "Template error: *", false, "", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a directory of its own, case0, case1 and so on, so a closed or corrupted
    // history does not reach the next one.
    const fs::path data = dir_ / ("case" + std::to_string(n++));
    auto store = HistoryStore::with_config(data).value();
    auto reconciler = std::make_shared<testing::RecordingReconciler>();
    PipelineSources sources;
    sources.platform = Platform{"darwin", "arm64"};
    sources.secret = secret_;
    sources.data_dir = data;
    sources.cache_dir = dir_ / "cache";
    sources.store = store;
    sources.system = &system_;
    ManifestOps ops(sources, reconciler);
    // Runs after the store is open and the operations are built, so the history breaks under an
    // object already in use.
    c.before(*store, data / HistoryStore::kFileName);

    log::CaptureSink logs;
    // The resolved manifest either operation returns.
    Result<Manifest> result = [&]() -> Result<Manifest> {
      // Brings both operations to one result type, so the checks below need not know which one
      // ran.
      if (c.op == Op::Reapply) return run(ops.reapply_stored(c.manifest));
      Result<AppliedManifest> applied = run(ops.apply(c.manifest));
      if (!applied) return std::move(applied).error();
      return std::move(applied).value().resolved;
    }();
    if (c.error.empty()) {
      ASSERT_TRUE(result.ok()) << result.error();
      EXPECT_EQ(result.value().version, c.manifest.version);
    } else {
      ASSERT_FALSE(result.ok());
      const std::string text = result.error().to_string();
      // back is defined only for a string that is not empty, which the branch above has made sure
      // of.
      if (c.error.back() == '*') {
        EXPECT_TRUE(text.starts_with(c.error.substr(0, c.error.size() - 1))) << text;
      } else {
        EXPECT_EQ(text, c.error);
      }
    }
    EXPECT_EQ(reconciler->received().size(), c.handed_over ? 1u : 0u);
    bool warned = false;
    for (const log::Event& e : logs.events()) {
      // Warnings with other text are let pass, because the pipeline writes its own when the fake
      // system has no LAN address or home directory. Without an expected warning the flag stays
      // false, as the check below wants.
      if (e.level == log::Level::Warn && !c.warning.empty() && e.message.starts_with(c.warning)) warned = true;
    }
    EXPECT_EQ(warned, !c.warning.empty()) << c.warning;
    // Read from the file because two of the cases have closed their store. In the one that applies
    // again without renewing, the count is 0 since reapply_stored gets its manifest as an argument
    // and nothing was recorded before.
    EXPECT_EQ(stored_keys(data / HistoryStore::kFileName).count("manifest:" + c.manifest.version), c.recorded ? 1u : 0u);
  }
}

TEST_F(ManifestOpsTest, OverridesAreMergedIntoTheActiveManifestOnlyAndACorruptRecordIsIgnored) {
  ServiceOverrides overrides;
  overrides.services["api"].env["LAN"] = "override";
  overrides.services["api"].args = {"--extra"};
  ASSERT_TRUE(run(set_service_overrides(*ops_, overrides)).ok());
  EXPECT_TRUE(reconciler_->received().empty());  // no manifest stored, loop not running: only stored

  ASSERT_TRUE(run(ops_->apply(parse(manifest_json("1")))).ok());
  // The override wins over the template for the active manifest, while the stored record checked
  // below still has the template. Clearing the overrides can therefore bring the original value
  // back.
  EXPECT_EQ(active_api(0).env.at("LAN"), "override");
  EXPECT_EQ(active_api(0).args.back(), "--extra");
  EXPECT_EQ(store_->get_latest_manifest_blocking().value()->services.at("api").config.binary()->env.at("LAN"),
            "{{HostLanIp}}");

  // Replaces the valid overrides record with JSON that cannot be read. The next application must
  // succeed as if there were no overrides, so LAN is the rendered fallback again.
  write_raw("service_overrides", "{broken");
  log::CaptureSink logs;
  ASSERT_TRUE(run(ops_->apply(parse(manifest_json("2")))).ok());
  EXPECT_EQ(active_api(1).env.at("LAN"), "127.0.0.1");
  EXPECT_FALSE(logs.contains_text("service overrides"));
}

TEST_F(ManifestOpsTest, OverrideChangesReapplyTheNewestManifestOnlyWhileTheLoopRuns) {
  ASSERT_TRUE(run(ops_->apply(parse(manifest_json("1")))).ok());
  // Taken before any override is set, to compare with the time of the record after it was applied
  // again.
  const auto first_applied = store_->get_latest_manifest_blocking().value()->applied_at;
  ServiceOverrides overrides;
  overrides.services["api"].env["LAN"] = "override";

  ASSERT_TRUE(run(set_service_overrides(*ops_, overrides)).ok());
  EXPECT_EQ(reconciler_->received().size(), 1u);  // loop not running: stored only

  // From here on a change of the overrides also applies the newest manifest again. The hand-overs
  // add up: 1 from apply, 2 after the set, and 4 after the two clears.
  reconciler_->set_running(true);
  ASSERT_TRUE(run(set_service_overrides(*ops_, overrides)).ok());
  ASSERT_EQ(reconciler_->received().size(), 2u);
  EXPECT_EQ(active_api(1).env.at("LAN"), "override");
  // Applying again renews the time of the record, although the manifest in it is the same.
  EXPECT_GT(store_->get_latest_manifest_blocking().value()->applied_at, first_applied);

  ASSERT_TRUE(run(clear_service_overrides(*ops_)).ok());
  ASSERT_TRUE(run(clear_service_overrides(*ops_)).ok());  // none stored: still re-applied
  ASSERT_EQ(reconciler_->received().size(), 4u);
  EXPECT_EQ(active_api(3).env.at("LAN"), "127.0.0.1");
}

TEST_F(ManifestOpsTest, RefreshStampsItsTimeAndReloadsFromTheRecordedSource) {
  EXPECT_FALSE(ops_->last_manifest_refresh_at().has_value());
  // With an empty history the refresh fails, yet the time has to be stamped, since that happens
  // before the lookup.
  auto empty = run(ops_->refresh_manifest());
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().to_string(), "Configuration error: No manifest currently loaded");
  const auto stamped = ops_->last_manifest_refresh_at();
  ASSERT_TRUE(stamped.has_value());

  ASSERT_TRUE(run(ops_->apply(parse(manifest_json("no-source")))).ok());
  auto sourceless = run(ops_->refresh_manifest());
  ASSERT_FALSE(sourceless.ok());
  EXPECT_EQ(sourceless.error().to_string(), "Configuration error: Cannot refresh manifest: no source URL available");
  // Not strictly greater, as two refreshes may fall on the same clock reading. An empty value
  // would fail too, because it compares less than any time.
  EXPECT_GE(ops_->last_manifest_refresh_at(), stamped);
  // Where it came from is all the refresh reads of the record: services that
  // no reader takes do not stop it from saying there is no source.
  write_raw("manifest:~unreadable", R"({"version":"~unreadable","services":5,"applied_at":"2999-01-01T00:00:00Z"})");
  auto unread = run(ops_->refresh_manifest());
  ASSERT_FALSE(unread.ok());
  EXPECT_EQ(unread.error().to_string(), "Configuration error: Cannot refresh manifest: no source URL available");
  // Taken out again so that the later steps, the last of them a listing of whole manifests, meet
  // only records that can be read.
  raw_sql(dir_ / "data" / "zorvane.db", "DELETE FROM kv WHERE key = CAST('manifest:~unreadable' AS BLOB)");

  // A file whose document names a URL source is stored with the path; the
  // refresh reads the file again.
  const fs::path file = dir_ / "m.json";
  testing::write_file(file, manifest_json("f1", R"("source":"http://127.0.0.1:1/elsewhere",)"));
  auto from_file = run(ops_->apply_from_file(file.string()));
  ASSERT_TRUE(from_file.ok()) << from_file.error();
  // The path has replaced the source written in the document. Had the document's own URL been
  // kept, the refresh below would go to the network and not to the file.
  EXPECT_EQ(from_file.value().source, file.string());
  // The same path now holds another version, so an answer of f2 can only come from reading the
  // file again.
  testing::write_file(file, manifest_json("f2"));
  log::CaptureSink logs;
  auto refreshed = run(ops_->refresh_manifest());
  ASSERT_TRUE(refreshed.ok()) << refreshed.error();
  EXPECT_EQ(refreshed.value().version, "f2");
  EXPECT_TRUE(logs.contains(log::Level::Debug, "Refreshing manifest from file: " + file.string()));

  auto listed = run(ops_->list_manifests());
  ASSERT_TRUE(listed.ok());
  // The three are no-source, f1 and f2: loading f2 from the path of f1 added a record, because
  // records are kept by version and not by source.
  ASSERT_EQ(listed.value().size(), 3u);
  EXPECT_EQ(listed.value().front().version, "f2");
}

TEST_F(ManifestOpsTest, ListingLeavesOutRecordsWithoutATime) {
  ASSERT_TRUE(run(ops_->apply(parse(manifest_json("timed")))).ok());
  // Written directly because apply stamps a time on what it records. The store lists both records,
  // so it is list_manifests of ManifestOps that leaves this one out.
  write_raw("manifest:untimed", R"({"version":"untimed","services":{}})");
  EXPECT_EQ(store_->list_manifests_blocking().value().size(), 2u);
  auto listed = run(ops_->list_manifests());
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed.value().size(), 1u);
  EXPECT_EQ(listed.value()[0].version, "timed");
}

TEST_F(ManifestOpsTest, UrlManifestsFromALoopbackServer) {
  LoopbackHttpServer server;
  CannedResponse latin1;
  latin1.headers.emplace_back("Content-Type", "application/json; charset=ISO-8859-1");
  // The raw string is interrupted because an escape such as \xE9 is not processed inside it. That
  // single byte is é in ISO-8859-1 and has to arrive as the two UTF-8 bytes C3 A9.
  latin1.body = R"({"version":"u1","services":{"cafe":{"label":"Caf)"
                "\xE9"
                R"(","source":"https://h/c","type":"static","port":80}}})";
  server.route("/latin1.json", latin1);
  CannedResponse stall;
  // Leaves the request without an answer, so only the time limit of the client can end it.
  stall.stall_headers = true;
  server.route("/stall", stall);

  auto decoded = run(ops_->apply_from_url(server.url("/latin1.json")));
  ASSERT_TRUE(decoded.ok()) << decoded.error();
  EXPECT_EQ(decoded.value().services.at("cafe").label, "Caf\xC3\xA9");
  EXPECT_EQ(decoded.value().source, server.url("/latin1.json"));

  // No route was set up for this path, and the server answers 404.
  auto missing = run(ops_->apply_from_url(server.url("/missing")));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().to_string(), "Network error: HTTP 404 Not Found from '" + server.url("/missing") + "'");

  // A steady clock, so a change of the system time during the wait cannot distort the measurement.
  const auto before = std::chrono::steady_clock::now();
  auto stalled = run(ops_->apply_from_url(server.url("/stall")));
  const auto waited = std::chrono::steady_clock::now() - before;
  ASSERT_FALSE(stalled.ok());
  // rfind with position 0 looks only at the start of the text, so a result of 0 means that the
  // message begins this way. The reason after the colon is left open.
  EXPECT_EQ(
      stalled.error().to_string().rfind("Network error: Failed to download from '" + server.url("/stall") + "': ", 0),
      0u)
      << stalled.error();
  // The 100 ms below the limit leave room for timer tolerance. There is no upper bound, so a slow
  // machine does not fail the test.
  EXPECT_GE(waited, 2900ms);  // the 3-second limit, not an earlier give-up

  // The address is that of the running server, so the refusal is due to the capital letters of the
  // scheme and not to a missing listener.
  auto upper = run(ops_->apply_from_url("HTTP://127.0.0.1:" + std::to_string(server.port()) + "/latin1.json"));
  ASSERT_FALSE(upper.ok());
  EXPECT_EQ(upper.error().to_string(), "Configuration error: URL must start with http:// or https://");
  // Of the four loads only the first reached the reconciler; the failed ones handed over nothing.
  EXPECT_EQ(reconciler_->received().size(), 1u);
}

// apply takes the source as the document gives it, without checking its scheme. The refresh then
// has to choose a loader, and the capitals make it choose the file one.
TEST_F(ManifestOpsTest, AnUpperCaseSchemeSourceIsRefreshedAsAFilePath) {
  LoopbackHttpServer server;
  const std::string upper = "HTTP://127.0.0.1:" + std::to_string(server.port()) + "/m.json";
  ASSERT_TRUE(run(ops_->apply(parse(manifest_json("1", R"("source":")" + upper + R"(",)")))).ok());
  auto refreshed = run(ops_->refresh_manifest());
  ASSERT_FALSE(refreshed.ok());
  // The kind and the path show which loader ran: the whole URL text was tried as a file name. The
  // empty request list confirms that the server, which was listening at that address, was not
  // contacted.
  EXPECT_EQ(refreshed.error().kind(), ErrorKind::FileSystem);
  EXPECT_EQ(refreshed.error().path(), fs::path(upper));
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace zorvane::orchestrator
