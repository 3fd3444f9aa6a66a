// The orchestrator over a real reconciler and store: construction (with the
// modes of what it makes), task
// copies, manifest application, refresh stamping, the reset guards, the data
// reset through a new orchestrator, and the wrapped service failures.
#include "zorvane/orchestrator/orchestrator.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <optional>
#include <regex>

#include "support/file_modes.h"
#include "support/orchestrator_harness.h"
#include "zorvane/orchestrator/loops.h"

namespace zorvane::orchestrator {
using manifest::Manifest;
using manifest::StringMap;

namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Takes value() without a check, so it is only for JSON that must parse.
Manifest parse(const std::string& json) { return Manifest::from_string(json).value(); }

// The reference points into m, which must outlive its use. The manifest needs a service "api" with
// a binary configuration, because neither step is checked here.
const StringMap& env_of(const Manifest& m) { return m.services.at("api").config.binary()->env; }

using OrchestratorTest = testing::OrchestratorFixture;

TEST_F(OrchestratorTest, ConstructionFailsWithTheLockOrReconcilerErrorUnchanged) {
  // A regular file in the place of a parent directory gives ENOTDIR to every user, root included,
  // which missing permissions would not.
  testing::write_file(dir_ / "file", "x");
  struct Case {
    const char* name;
    std::function<void(OrchestratorConfig&)> change;
    std::string error_start;
    bool cache_made;  // whether the reconciler got as far as the cache directory
  };
  const Case cases[] = {
      // The lock is the first thing made in the data directory.
      {"data below a file", [&](OrchestratorConfig& c) { c.data_dir = dir_ / "file" / "data"; },
       "File system error at '" + (dir_ / "file" / "data" / "zorvane.lock").native() +
           "': Failed to lock the data directory: Not a directory",
       false},
      {"unparsable reconcile interval", [](OrchestratorConfig& c) { c.reconcile_interval = "soon"; },
       "Configuration error: Invalid reconcile_interval 'soon'", false},
      {"no downloads", [](OrchestratorConfig& c) { c.max_parallel_downloads = 0; },
       "Configuration error: max_parallel_downloads must be greater than 0", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An earlier case or build may have left the directory behind; without the removal, cache_made
    // would be checked against that leftover.
    fs::remove_all(dir_ / "cache");
    OrchestratorConfig config = testing::orchestrator_config(dir_);
    c.change(config);
    auto built = try_build(config);
    ASSERT_FALSE(built.ok());
    // Only the start is compared, so detail that follows it may vary.
    EXPECT_TRUE(built.error().to_string().starts_with(c.error_start)) << built.error();
    EXPECT_EQ(fs::exists(dir_ / "cache"), c.cache_made);
  }
  // An unparsable refresh interval is no error of construction.
  OrchestratorConfig config = testing::orchestrator_config(dir_);
  config.manifest_refresh_interval = "letters";
  EXPECT_TRUE(try_build(config).ok());
}

// What the orchestrator makes is its user's alone under the usual mask of
// 022: the data and cache directories, the history and the lock. A data
// directory that lets others in was made so by the user (or an earlier
// version): it keeps its mode, and one WARN says so and how to close it.
TEST_F(OrchestratorTest, ItMakesItsDirectoriesAndFilesPrivateAndWarnsOnceOfAnOpenDataDirectory) {
  // Under this mask a directory made with 0777 ends as 0755 and a file made with 0666 as 0644, so
  // the 0700 and 0600 expected below must come from modes the code asks for itself.
  const testing::ScopedMask mask(022);
  using testing::mode_of;
  struct Case {
    const char* name;
    std::optional<unsigned> existing;  // the data directory's mode before, when it exists
    unsigned after;
  };
  const Case cases[] = {
      {"made by the orchestrator", std::nullopt, 0700},
      {"open to others", 0755, 0755},
      {"open to its group", 0750, 0750},
      {"searchable by others", 0711, 0711},
      {"private already", 0700, 0700},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a data directory with a mode of its own, so none may find one left by the
    // case before.
    testing::TempDir dir;
    const OrchestratorConfig config = testing::orchestrator_config(dir);
    if (c.existing) {
      fs::create_directory(config.data_dir);
      // The mask applies to creation but not to a later change of mode, so this sets exactly the
      // bits of the case.
      fs::permissions(config.data_dir, fs::perms(*c.existing));
    }
    // Capturing starts before the build, as the warning is logged during construction.
    log::CaptureSink logs;
    auto orch = build(config);
    EXPECT_EQ(mode_of(config.data_dir), c.after);
    EXPECT_EQ(mode_of(config.cache_dir), 0700u);
    EXPECT_EQ(mode_of(config.data_dir / "zorvane.db"), 0600u);
    EXPECT_EQ(mode_of(config.data_dir / "zorvane.lock"), 0600u);
    // 077 keeps the bits of group and others: 0750 leaves 050 and 0711 leaves 011, so both count
    // as open, while 0700 leaves 0.
    const bool open = (c.after & 077) != 0;
    const std::string warning = fmt::format(
        "Data directory '{0}' is open to other users (mode {1:04o}): the manifest history and the instance markers "
        "in it hold the services' environments and overrides; `chmod 700 '{0}'` makes it private",
        config.data_dir.native(), c.after);
    EXPECT_EQ(logs.count(log::Level::Warn, warning), open ? 1u : 0u);
    // The phrase alone is searched as well: for a private directory, the exact count of 0 would
    // also hold if a warning came with another mode or wording.
    EXPECT_EQ(logs.contains_text("is open to other users"), open);
  }
}

TEST_F(OrchestratorTest, EachOrchestratorHasItsOwnSecretAndACopySharesItsState) {
  // A version 4 UUID in lower case: the third group starts with 4, the fourth with 8, 9, a or b.
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  auto first = build();
  auto set_first = run(first->apply_manifest(parse(testing::template_manifest_json("1"))));
  ASSERT_TRUE(set_first.ok()) << set_first.error();
  // Copied into its own string, since env_of returns a reference into a manifest that this
  // expression may be the last to hold.
  const std::string secret = env_of(*run(first->get_active_manifest())).at("SECRET");
  EXPECT_TRUE(std::regex_match(secret, uuid)) << secret;
  // The secret may reach a service's environment but must not appear in the status.
  EXPECT_EQ(to_compact_json(to_json(run(first->get_status()))).find(secret), std::string::npos);

  // Sharing is checked in both directions: the address and the cancellation go in through the
  // original and are read through the copy, the second manifest goes in through the copy and is
  // read through the original.
  auto copy = first->clone_for_task();
  EXPECT_EQ(copy->started_at(), first->started_at());
  run(OrchestratorLoops::watch_once(*first));
  EXPECT_EQ(run(copy->last_lan_ip()), std::optional<std::string>("10.1.2.3"));
  // The manifest applied after this shows that an application does not depend on the loop token.
  first->loop_token().cancel();
  EXPECT_TRUE(copy->loop_token().is_cancelled());
  ASSERT_TRUE(run(copy->apply_manifest(parse(testing::template_manifest_json("2")))).ok());
  EXPECT_EQ(run(first->get_active_manifest())->version, "2");
  EXPECT_EQ(env_of(*run(copy->get_active_manifest())).at("SECRET"), secret);  // the copy's secret is the same

  // Both handles have to go before the next build: the state they share lives as long as either of
  // them, and the new orchestrator uses the same data directory.
  first.reset();
  copy.reset();
  auto second = build();
  ASSERT_TRUE(run(second->apply_manifest(parse(testing::template_manifest_json("1")))).ok());
  EXPECT_NE(env_of(*run(second->get_active_manifest())).at("SECRET"), secret);
}

// Follows one template value, LAN, through the three forms of a manifest: the returned resolved
// one and the stored one keep the placeholder, and only the active one holds the address.
TEST_F(OrchestratorTest, TheStoredManifestIsUnrenderedAndTheActiveOneRendered) {
  auto orch = build();
  auto set = run(orch->apply_manifest(parse(testing::template_manifest_json("1"))));
  ASSERT_TRUE(set.ok()) << set.error();
  // The time of application is put on the stored record, not on the resolved manifest handed back
  // to the caller.
  EXPECT_FALSE(set.value().resolved.applied_at.has_value());
  EXPECT_EQ(env_of(set.value().resolved).at("LAN"), "{{HostLanIp}}");

  auto stored = run(orch->get_latest_manifest());
  ASSERT_TRUE(stored.ok() && stored.value()) << stored.error();
  EXPECT_EQ(env_of(*stored.value()).at("LAN"), "{{HostLanIp}}");
  EXPECT_TRUE(stored.value()->applied_at.has_value());

  auto active = run(orch->get_active_manifest());
  ASSERT_TRUE(active);
  EXPECT_EQ(env_of(*active).at("LAN"), "10.1.2.3");
}

TEST_F(OrchestratorTest, RefreshWithAnEmptyHistoryFailsAndStillStampsTheTime) {
  auto orch = build();
  EXPECT_FALSE(run(orch->get_status()).last_manifest_refresh_at.has_value());
  // The two clock readings enclose the call, so the stamp can be checked against the real clock
  // without a fake one.
  const Timestamp before = utc_now();
  auto refreshed = run(orch->refresh_manifest());
  const Timestamp after = utc_now();
  ASSERT_FALSE(refreshed.ok());
  EXPECT_EQ(refreshed.error().to_string(), "Configuration error: No manifest currently loaded");
  const std::optional<Timestamp> stamp = orch->last_manifest_refresh_at();
  ASSERT_TRUE(stamp);
  EXPECT_LE(before, *stamp);
  EXPECT_LE(*stamp, after);
  const OrchestratorStatus status = run(orch->get_status());
  EXPECT_EQ(status.last_manifest_refresh_at, stamp);
  // The next refresh is counted from the last attempt even though that attempt failed, here one
  // second later.
  EXPECT_EQ(status.next_manifest_refresh_at, *stamp + 1s);
}

TEST_F(OrchestratorTest, ResetsAreRefusedWhileRunningAndWorkOnceStopped) {
  struct Case {
    const char* guard;
    boost::asio::awaitable<Result<void>> (Orchestrator::*reset)();
  };
  const Case cases[] = {
      {"Cannot reset database while orchestrator is running", &Orchestrator::reset_database},
      {"Cannot reset cache while orchestrator is running", &Orchestrator::reset_cache},
      {"Cannot reset data while orchestrator is running", &Orchestrator::reset_data},
  };
  auto orch = build();
  ASSERT_TRUE(run(orch->apply_manifest(parse(testing::template_manifest_json("1")))).ok());
  // A marker file: it has to survive the refused resets and be gone after the permitted ones.
  testing::write_file(dir_ / "cache" / "kept", "x");
  ASSERT_TRUE(run(orch->start()).ok());
  for (const Case& c : cases) {
    // The parentheses are needed, because a call binds tighter than the member pointer operator.
    auto refused = run(((*orch).*c.reset)());
    ASSERT_FALSE(refused.ok()) << c.guard;
    EXPECT_EQ(refused.error().to_string(), std::string("State error: ") + c.guard);
  }
  // A refusal must come before any deletion, so both the cache file and the history record are
  // still there.
  EXPECT_TRUE(fs::exists(dir_ / "cache" / "kept"));
  EXPECT_EQ(run(orch->list_manifests()).value().size(), 1u);

  ASSERT_TRUE(run(orch->stop()).ok());
  // The resets run one after another on the same orchestrator, so reset_data also has to succeed
  // on a database and a cache that are already empty.
  for (const Case& c : cases) EXPECT_TRUE(run(((*orch).*c.reset)()).ok()) << c.guard;
  EXPECT_FALSE(fs::exists(dir_ / "cache" / "kept"));
  EXPECT_TRUE(fs::is_directory(dir_ / "cache"));
  EXPECT_TRUE(run(orch->list_manifests()).value().empty());
}

// The second manifest is written through the orchestrator that did the reset and read back by a
// new one. A store still writing to a deleted database file would pass within the first
// orchestrator and fail here.
TEST_F(OrchestratorTest, DataSetAfterResetDataSurvivesIntoANewOrchestrator) {
  {
    auto orch = build();
    ASSERT_TRUE(run(orch->apply_manifest(parse(testing::template_manifest_json("before")))).ok());
    ASSERT_TRUE(run(orch->reset_data()).ok());
    ASSERT_TRUE(run(orch->apply_manifest(parse(testing::template_manifest_json("after")))).ok());
  }
  auto again = build();
  auto listed = run(again->list_manifests());
  ASSERT_TRUE(listed.ok()) << listed.error();
  // Exactly one record: "before" must not come back from disk either.
  ASSERT_EQ(listed.value().size(), 1u);
  EXPECT_EQ(listed.value().front().version, "after");
}

// A restart begins with a stop, so for an unknown service it reports the text of the failed stop
// and never gets to the start.
TEST_F(OrchestratorTest, ServiceFailuresAreWrappedWithTheServiceName) {
  auto orch = build();
  struct Case {
    const char* what;
    boost::asio::awaitable<Result<void>> (Orchestrator::*op)(std::string);
    const char* text;
  };
  const Case cases[] = {
      {"start", &Orchestrator::start_service, "Service 'ghost' error: Failed to start: Service 'ghost' not found"},
      {"stop", &Orchestrator::stop_service, "Service 'ghost' error: Failed to stop: Service 'ghost' not found"},
      {"restart", &Orchestrator::restart_service, "Service 'ghost' error: Failed to stop: Service 'ghost' not found"},
  };
  for (const Case& c : cases) {
    auto r = run(((*orch).*c.op)("ghost"));
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().to_string(), c.text) << c.what;
  }
  // Looking up an unknown name is no failure: the result is ok and holds an empty optional.
  auto found = run(orch->get_service("ghost"));
  ASSERT_TRUE(found.ok());
  EXPECT_FALSE(found.value().has_value());
}

}  // namespace
}  // namespace zorvane::orchestrator
