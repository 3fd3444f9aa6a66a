// Start, stop, the status document and the two background loops of the
// orchestrator over a real reconciler, with one-second intervals and a fake
// LAN address.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "support/loopback_http_server.h"
#include "support/orchestrator_harness.h"
#include "support/run_async.h"
#include "zorvane/orchestrator/history_store.h"
#include "zorvane/orchestrator/loops.h"
#include "zorvane/orchestrator/orchestrator.h"
#include "zorvane/runtime/with_timeout.h"

namespace zorvane::orchestrator {
using manifest::Manifest;

namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using log::Level;

Manifest parse(const std::string& json) { return Manifest::from_string(json).value(); }

// The sink is a member, so its counts cover the whole test, including lines logged by an earlier
// orchestrator over the same directory.
class LifecycleTest : public testing::OrchestratorFixture {
 protected:
  // An orchestrator whose history holds manifest "1", stored by another one.
  std::shared_ptr<Orchestrator> build_with_history(OrchestratorConfig config, OrchestratorOptions options = {}) {
    {
      // Goes out of scope before the second build, so the manifest reaches the new orchestrator
      // through the history in the directory alone. The new one has no active manifest yet, which
      // is what lets restore_once get as far as the history.
      auto earlier = build(config);
      EXPECT_TRUE(run(earlier->apply_manifest(parse(testing::template_manifest_json("1")))).ok());
    }
    return build(std::move(config), std::move(options));
  }
  log::CaptureSink logs_;
};

TEST_F(LifecycleTest, TheRestoreRunsOnceAndASecondStartChangesNothing) {
  auto orch = build_with_history(testing::orchestrator_config(dir_));
  // Taken before start, to show at the end that started_at means the construction and is moved
  // neither by a start nor by a stop.
  const Timestamp constructed = orch->started_at();
  ASSERT_TRUE(run(orch->start()).ok());
  EXPECT_TRUE(logs_.contains(Level::Info, "Restoring manifest from history: version 1"));
  EXPECT_TRUE(logs_.contains(Level::Info, "Successfully restored manifest with 1 services"));
  EXPECT_TRUE(logs_.contains(Level::Info, "Manifest auto-refresh enabled (interval: 1s)"));
  EXPECT_TRUE(logs_.contains(Level::Info, "IP change monitoring enabled (interval: 1s)"));
  ASSERT_TRUE(run(orch->get_active_manifest()));
  const runtime::CancelToken first_token = orch->loop_token();

  // Marks where the second start begins. It finds the reconciler running and both slots filled, so
  // no line with the lifecycle target may follow this index.
  const size_t lines = logs_.events().size();
  ASSERT_TRUE(run(orch->start()).ok());
  EXPECT_EQ(logs_.count(Level::Info, "Starting reconciliation loop"), 1u);
  EXPECT_EQ(logs_.count(Level::Info, "Manifest auto-refresh enabled (interval: 1s)"), 1u);
  // The token was not cancelled, so spawn_loops must keep it. A replaced token would leave the
  // running loops with a copy that stop no longer cancels.
  EXPECT_TRUE(orch->loop_token() == first_token);
  for (size_t i = lines; i < logs_.events().size(); ++i)
    EXPECT_NE(logs_.events()[i].target, "zorvane::orchestrator::lifecycle") << logs_.events()[i].message;

  ASSERT_TRUE(run(orch->stop()).ok());
  EXPECT_TRUE(first_token.is_cancelled());
  EXPECT_FALSE(run(orch->is_running()));
  ASSERT_TRUE(run(orch->start()).ok());
  // The stop cancelled the first token, so this start had to make another; with the old one the
  // new loops would end immediately.
  EXPECT_FALSE(orch->loop_token() == first_token);
  EXPECT_FALSE(orch->loop_token().is_cancelled());
  // Still one after two effective starts: the restored flag belongs to the orchestrator and
  // outlives a stop. The loop and reconciler lines below do reach two.
  EXPECT_EQ(logs_.count(Level::Info, "Restoring manifest from history: version 1"), 1u);
  EXPECT_EQ(logs_.count(Level::Info, "Manifest auto-refresh enabled (interval: 1s)"), 2u);
  EXPECT_EQ(logs_.count(Level::Info, "Starting reconciliation loop"), 2u);
  EXPECT_TRUE(run(orch->is_running()));
  EXPECT_EQ(orch->started_at(), constructed);
  ASSERT_TRUE(run(orch->stop()).ok());
}

TEST_F(LifecycleTest, AFailedRestoreIsLoggedStartGoesOnAndItIsNotTriedAgain) {
  OrchestratorConfig config = testing::orchestrator_config(dir_);
  {
    // Stored without the pipeline: its template no longer renders.
    auto earlier = build(config);
    Manifest broken = parse(testing::template_manifest_json("broken"));
    // A block opened without a condition and never closed. It is plain text to the store and fails
    // when the env value is rendered, which first happens during the restore.
    broken.services.at("api").config.binary()->env["BAD"] = "{{#if}}";
    ASSERT_TRUE(run(earlier->store()->append_manifest(broken)).ok());
  }
  auto orch = build(config);
  ASSERT_TRUE(run(orch->start()).ok());
  EXPECT_TRUE(logs_.contains(Level::Info, "Restoring manifest from history: version broken"));
  EXPECT_TRUE(logs_.contains_text("Failed to restore manifest: Template error: Failed to render env.BAD: "));
  EXPECT_FALSE(run(orch->get_active_manifest()));
  // restore_once returns nothing, so its failure cannot stop start_locked from going on to the
  // reconciler.
  EXPECT_TRUE(orch->reconciler_running());
  ASSERT_TRUE(run(orch->stop()).ok());
  ASSERT_TRUE(run(orch->start()).ok());
  // The flag was set before the failed attempt, so the second start does not read the broken
  // manifest again.
  EXPECT_EQ(logs_.count(Level::Info, "Restoring manifest from history: version broken"), 1u);
  ASSERT_TRUE(run(orch->stop()).ok());
}

TEST_F(LifecycleTest, ConcurrentStartsRestoreOnceAndSpawnOneLoopOfEachKind) {
  auto orch = build_with_history(testing::orchestrator_config(dir_));
  // Takes the pointer as a parameter instead of a capture: parameters are copied into the
  // coroutine frame, whereas captures live in the closure object, which may be gone when the
  // coroutine resumes.
  auto both = [](std::shared_ptr<Orchestrator> o) -> boost::asio::awaitable<std::pair<bool, bool>> {
    using namespace boost::asio::experimental::awaitable_operators;
    // The operator runs both starts concurrently and returns both results. The second goes through
    // a clone, so the counts below also show that clones share the lifecycle lock, the restored
    // flag and the slots.
    auto [a, b] = co_await (o->start() && o->clone_for_task()->start());
    co_return std::pair<bool, bool>{a.ok(), b.ok()};
  };
  const auto [first, second] = run(both(orch));
  EXPECT_TRUE(first);
  EXPECT_TRUE(second);  // the second waits for the first and then finds it running
  EXPECT_EQ(logs_.count(Level::Info, "Restoring manifest from history: version 1"), 1u);
  EXPECT_EQ(logs_.count(Level::Info, "Starting reconciliation loop"), 1u);
  EXPECT_EQ(logs_.count(Level::Info, "Manifest auto-refresh enabled (interval: 1s)"), 1u);
  EXPECT_EQ(logs_.count(Level::Info, "IP change monitoring enabled (interval: 1s)"), 1u);
  ASSERT_TRUE(run(orch->stop()).ok());
}

// Compares the exact order of the steps, which is fixed because stop waits for the refresh loop
// before it logs its request for the IP loop.
TEST_F(LifecycleTest, FirstStartWithAnEmptyHistoryAndStopLogTheirSteps) {
  auto orch = build();
  ASSERT_TRUE(run(orch->start()).ok());
  EXPECT_TRUE(logs_.contains(Level::Debug, "No manifest history found"));
  ASSERT_TRUE(run(orch->stop()).ok());
  // The loops' own lines interleave (one token ends both); stop's steps keep their order.
  std::vector<std::string> steps;
  for (const log::Event& e : logs_.events()) {
    // The level test also drops the debug line about the empty history, which was checked above.
    if (e.target != "zorvane::orchestrator::lifecycle" || e.level != Level::Info) continue;
    // Lines the loops write about their own end come from other tasks and may fall between any of
    // stop's steps, so they are left out here and counted separately below.
    if (e.message.ends_with("exiting gracefully") || e.message.ends_with("exited cleanly")) continue;
    steps.push_back(e.message);
  }
  const std::vector<std::string> expected = {
      "Manifest auto-refresh enabled (interval: 1s)",
      "IP change monitoring enabled (interval: 1s)",
      "Stopping orchestrator - shutting down all services...",
      "Manifest refresh loop stop requested",
      "Manifest refresh loop stopped gracefully",
      "IP monitoring loop stop requested",
      "IP monitoring loop stopped gracefully",
      "Orchestrator stopped successfully",
  };
  EXPECT_EQ(steps, expected);
  // Each loop writes two lines as it ends. stop has already joined both loops, so the counts are
  // final.
  for (const char* line : {"Manifest refresh loop shutdown signal received, exiting gracefully",
                           "Manifest refresh loop exited cleanly",
                           "IP monitoring loop shutdown signal received, exiting gracefully",
                           "IP monitoring loop exited cleanly"})
    EXPECT_EQ(logs_.count(Level::Info, line), 1u) << line;
}

TEST_F(LifecycleTest, AnIntervalWithoutWholeSecondsSwitchesItsLoopOff) {
  OrchestratorConfig config = testing::orchestrator_config(dir_);
  config.manifest_refresh_interval = "0s";
  // Half a second is not zero but has no whole seconds, so it takes the same path and the same
  // text as "0s".
  config.ip_check_interval = "500ms";
  auto orch = build(config);
  ASSERT_TRUE(run(orch->start()).ok());
  EXPECT_TRUE(logs_.contains(Level::Info, "Manifest auto-refresh disabled (interval set to 0)"));
  EXPECT_TRUE(logs_.contains(Level::Info, "IP change monitoring disabled (interval set to 0)"));
  EXPECT_TRUE(run(orch->is_running()));  // the reconciler alone
  (void)run(orch->refresh_manifest());
  // The refresh by hand records its time although its loop is off. The next time stays empty,
  // since no loop will act on it.
  const OrchestratorStatus status = run(orch->get_status());
  EXPECT_FALSE(status.manifest_refresh_enabled);
  EXPECT_TRUE(status.last_manifest_refresh_at.has_value());
  EXPECT_FALSE(status.next_manifest_refresh_at.has_value());
  ASSERT_TRUE(run(orch->stop()).ok());
  // Both slots were empty at the stop, so stop_loop returned before its log line.
  EXPECT_FALSE(logs_.contains_text("refresh loop stopped"));
  EXPECT_FALSE(run(orch->is_running()));
}

TEST_F(LifecycleTest, StatusDocumentKeysInOrderAndItsRefreshTimes) {
  struct Case {
    const char* interval;
    bool enabled;
    std::optional<std::chrono::seconds> next_after_last;
  };
  // "5m" is 300 s. "letters" does not parse and gets the fallback, also 300 s, and stays enabled.
  // "0s" parses to zero, so it is disabled and has no next time. "2s" shows that the configured
  // value is used and not the fallback.
  const Case cases[] = {{"5m", true, 300s}, {"letters", true, 300s}, {"0s", false, std::nullopt}, {"2s", true, 2s}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.interval);
    OrchestratorConfig config = testing::orchestrator_config(dir_);
    config.manifest_refresh_interval = c.interval;
    auto orch = build(config);
    OrchestratorStatus before = run(orch->get_status());
    EXPECT_EQ(before.status, OrchestratorStatusEnum::Stopped);
    EXPECT_EQ(before.started_at, orch->started_at());
    EXPECT_EQ(before.manifest_refresh_enabled, c.enabled);
    // Without a first refresh there is nothing to count from, so even an enabled loop shows no
    // next time.
    EXPECT_FALSE(before.last_manifest_refresh_at || before.next_manifest_refresh_at);
    (void)run(orch->refresh_manifest());
    const OrchestratorStatus after = run(orch->get_status());
    ASSERT_TRUE(after.last_manifest_refresh_at);
    if (c.next_after_last) {
      // Exact equality is possible because get_status derives the next time from the same last
      // time it returns, without reading the clock.
      EXPECT_EQ(after.next_manifest_refresh_at, *after.last_manifest_refresh_at + *c.next_after_last);
    } else {
      EXPECT_FALSE(after.next_manifest_refresh_at);
    }
  }

  auto orch = build();
  ASSERT_TRUE(run(orch->start()).ok());
  const OrderedJson doc = to_json(run(orch->get_status()));
  std::vector<std::string> keys;
  for (const auto& item : doc.items()) keys.push_back(item.key());
  // The order is part of what is checked; OrderedJson keeps keys in the order of insertion.
  const std::vector<std::string> expected = {"status",
                                             "version",
                                             "started_at",
                                             "host",
                                             "reconciler",
                                             "manifest_refresh_enabled",
                                             "last_manifest_refresh_at",
                                             "next_manifest_refresh_at"};
  EXPECT_EQ(keys, expected);
  EXPECT_EQ(doc["status"], "running");
  EXPECT_EQ(doc["version"], "0.1.0");
  EXPECT_EQ(doc["started_at"], format_rfc3339(orch->started_at()));
  // Compared as compact text, so the order of the host's keys is fixed too. The address is the
  // fake one from the fixture.
  EXPECT_EQ(to_compact_json(doc["host"]), R"({"platform":")" + orch->platform().os + R"(","arch":")" +
                                              orch->platform().arch + R"(","lan_ip":"10.1.2.3"})");
  EXPECT_TRUE(doc["reconciler"].contains("services_total"));
  // The first refresh comes one period after the start, so the time is still unset here. The key
  // stays in the document with a null value.
  EXPECT_TRUE(doc["last_manifest_refresh_at"].is_null());
  set_lan_ip(std::nullopt);
  // The address is read anew for each status, so its loss shows at once, as the loopback address.
  EXPECT_EQ(run(orch->get_status()).host.lan_ip, "127.0.0.1");
  ASSERT_TRUE(run(orch->stop()).ok());
  EXPECT_EQ(run(orch->get_status()).status, OrchestratorStatusEnum::Stopped);
}

TEST(RefreshBackoff, DoublesFromThePeriodUpToAnHourWithoutOverflow) {
  struct Case {
    std::chrono::nanoseconds period;
    std::uint32_t failures;
    std::chrono::nanoseconds wait;
  };
  // The wait is the period doubled once per failure and capped at 3600 s: 300 s gives 2400 s after
  // three failures, and the 4800 s of the fourth is cut. For 1 s, 2^11 gives 2048 s and 2^12 is
  // over the cap. Counts around 62 to 64, the largest period and the largest count would overflow
  // 64 bits if simply shifted. A period above an hour also gives one hour.
  const Case cases[] = {
      {300s, 1, 600s},  {300s, 2, 1200s}, {300s, 3, 2400s}, {300s, 4, 3600s}, {300s, 40, 3600s},
      {1s, 1, 2s},      {1s, 11, 2048s},  {1s, 12, 3600s},  {1s, 62, 3600s},  {1s, 63, 3600s},
      {1s, 64, 3600s},  {1ns, 62, 3600s}, {1ns, 63, 3600s}, {std::chrono::nanoseconds::max(), 1, 3600s},
      {7200s, 1, 3600s}, {1s, 0xFFFFFFFFu, 3600s},
  };
  for (const Case& c : cases)
    EXPECT_EQ(refresh_backoff(c.period, c.failures), c.wait) << c.period.count() << "ns, n=" << c.failures;
  for (std::uint32_t n = 1; n <= 64; ++n) {
    const std::chrono::nanoseconds wait = refresh_backoff(1s, n);
    // The shift is evaluated for n below 12 alone, so the expected value never overflows while n
    // runs up to 64.
    EXPECT_EQ(wait, n < 12 ? std::chrono::nanoseconds(std::chrono::seconds(1LL << n)) : std::chrono::nanoseconds(3600s))
        << n;
  }
}

TEST_F(LifecycleTest, TheRefreshLoopBacksOffAfterFailuresAndRecovers) {
  OrchestratorConfig config = testing::orchestrator_config(dir_);
  // Switches the IP loop off, so that it cannot apply a manifest and disturb the failure count.
  config.ip_check_interval = "0s";
  auto orch = build(config);
  // Read before the start, so the difference measured below includes the whole first period.
  const Timestamp started = utc_now();
  ASSERT_TRUE(run(orch->start()).ok());
  ASSERT_TRUE(testing::wait_for_log(
      logs_, Level::Warn, "Manifest refresh failed (attempt 1): Configuration error: No manifest currently loaded"));
  // The first iteration came one period after the start.
  ASSERT_TRUE(orch->last_manifest_refresh_at());
  // The period is 1 s; 900ms leaves some room for timing while still ruling out an iteration right
  // at the start.
  EXPECT_GE(*orch->last_manifest_refresh_at() - started, 900ms);
  const fs::path file = dir_ / "manifest.json";
  testing::write_file(file, testing::template_manifest_json("from-file"));
  // Nothing was loaded at the first attempt, hence its failure. This apply falls within the wait
  // after it, so the next attempt has a manifest to refresh.
  ASSERT_TRUE(run(orch->apply_manifest_from_file(file.string())).ok());
  // The 1 s period doubled once for one failure gives the 2 seconds in the text.
  ASSERT_TRUE(testing::wait_for_log(logs_, Level::Info,
                                    "Manifest refresh backoff active: waiting 2 seconds (failure count: 1)"));
  ASSERT_TRUE(testing::wait_for_log(logs_, Level::Info, "Manifest refresh recovered after 1 failures"));
  EXPECT_TRUE(logs_.contains(Level::Debug, "Manifest refreshed successfully: version from-file"));
  // One success clears the count completely; it is not lowered step by step.
  EXPECT_EQ(run(orch->refresh_failures()), 0u);
  ASSERT_TRUE(run(orch->stop()).ok());
}

TEST_F(LifecycleTest, ALanAddressChangeAppliesTheStoredManifestAgain) {
  OrchestratorConfig config = testing::orchestrator_config(dir_);
  // With the refresh loop off, the applications after the start come from the restore and the IP
  // watch.
  config.manifest_refresh_interval = "0s";
  auto orch = build_with_history(config);
  // The time stored by the earlier orchestrator, read before start can write a newer entry.
  const Timestamp first_applied = *run(orch->get_latest_manifest()).value()->applied_at;
  ASSERT_TRUE(run(orch->start()).ok());
  // The restore renders with 10.1.2.3 too; the first reading still counts as a change.
  ASSERT_TRUE(testing::wait_for_log(logs_, Level::Info, "LAN IP changed: None -> 10.1.2.3, reprocessing manifest"));
  ASSERT_TRUE(testing::wait_for_log(logs_, Level::Info, "Manifest reprocessed successfully with new IP"));
  EXPECT_GT(*run(orch->get_latest_manifest()).value()->applied_at, first_applied);

  set_lan_ip(std::nullopt);
  ASSERT_TRUE(testing::wait_for_log(logs_, Level::Info,
                                    "LAN IP changed: Some(\"10.1.2.3\") -> 127.0.0.1, reprocessing manifest"));
  EXPECT_TRUE(logs_.contains(Level::Debug, "Failed to detect LAN IP, using 127.0.0.1"));
  ASSERT_TRUE(testing::wait_for_log(logs_, Level::Info, "Manifest reprocessed successfully with new IP"));
  set_lan_ip("10.9.9.9");
  ASSERT_TRUE(testing::wait_for_log(logs_, Level::Info,
                                    "LAN IP changed: Some(\"127.0.0.1\") -> 10.9.9.9, reprocessing manifest"));
  ASSERT_TRUE(run(orch->stop()).ok());
  EXPECT_EQ(logs_.count(Level::Info, "Manifest reprocessed successfully with new IP"), 3u);
  // The LAN value is rendered from the template, so this shows that the manifest was processed
  // again with the new address and not merely stored again.
  EXPECT_EQ(run(orch->get_active_manifest())->services.at("api").config.binary()->env.at("LAN"), "10.9.9.9");
  EXPECT_EQ(run(orch->last_lan_ip()), std::optional<std::string>("10.9.9.9"));
}

// The watch must not wait behind a pass: it hands the manifest over and goes
// on; the reconciler takes it when the pass ends.
TEST_F(LifecycleTest, ALanAddressChangeDuringAPassThatWaitsOnADownloadDoesNotHoldTheWatchUp) {
  // Held by pointer so that the test can destroy the server midway and thereby break the download.
  auto stall = std::make_unique<testing::LoopbackHttpServer>();
  testing::CannedResponse held;
  held.body = std::string(4096, 'x');
  held.stall_body = true;
  stall->route("/api.tar.gz", held);
  OrchestratorConfig config = testing::orchestrator_config(dir_);
  config.reconcile_interval = "30s";  // the pass waits 30 s on the download
  // Both loops are off, and the test calls watch_once itself. No other iteration can then pick up
  // the changed address first.
  config.ip_check_interval = "0s";
  config.manifest_refresh_interval = "0s";
  auto orch = build(config);
  Manifest manifest = parse(testing::template_manifest_json("1"));
  manifest.services.at("api").source = stall->url("/api.tar.gz");
  ASSERT_TRUE(run(orch->apply_manifest(manifest)).ok());
  ASSERT_TRUE(run(orch->start()).ok());
  // Once the request has reached the server, the pass is known to be inside the download. Changing
  // the address earlier could miss the case under test.
  ASSERT_TRUE(testing::wait_until([&] { return !stall->requests().empty(); }));

  set_lan_ip("10.9.9.9");
  // Far below the pass's 30 s, far above what the watch needs.
  const bool done = run(runtime::with_timeout(10s, OrchestratorLoops::watch_once(*orch)));
  EXPECT_TRUE(done);
  EXPECT_TRUE(logs_.contains(Level::Info, "LAN IP changed: None -> 10.9.9.9, reprocessing manifest"));
  // Logged while the download still hangs, so at this point success means that the manifest was
  // handed over, not that the reconciler has taken it.
  EXPECT_TRUE(logs_.contains(Level::Info, "Manifest reprocessed successfully with new IP"));

  stall.reset();  // the download fails and the pass ends
  // Polled, because the reconciler takes the waiting manifest at some moment after the broken pass
  // has ended.
  EXPECT_TRUE(testing::wait_until([&] {
    const std::optional<Manifest> active = run(orch->get_active_manifest());
    return active && active->services.at("api").config.binary()->env.at("LAN") == "10.9.9.9";
  }));
  ASSERT_TRUE(run(orch->stop()).ok());
}

// With the system's notices of network changes, the watch reads the address
// again only after one: an idle watch asks the system nothing, and a change
// it hears of is applied as any other.
TEST_F(LifecycleTest, TheWatchReadsTheAddressAgainOnlyAfterTheSystemTellsOfAChange) {
  system_.enable_network_watch();
  auto orch = build();
  ASSERT_TRUE(run(orch->apply_manifest(parse(testing::template_manifest_json("1")))).ok());
  // The first watch has no recorded address to compare with, so it reads one without needing a
  // notice.
  run(OrchestratorLoops::watch_once(*orch));
  EXPECT_EQ(logs_.count(Level::Info, "LAN IP changed: None -> 10.1.2.3, reprocessing manifest"), 1u);
  // (The manifest applied again reads the address for its templates too.)
  const int idle = system_.default_interface_reads();
  // Each of these would read the address if the watch polled; without a notice the counter must
  // stand still.
  for (int i = 0; i < 3; ++i) run(OrchestratorLoops::watch_once(*orch));
  EXPECT_EQ(system_.default_interface_reads(), idle);

  set_lan_ip("10.9.9.9");
  system_.network_changed();
  run(OrchestratorLoops::watch_once(*orch));
  // Greater, not one more: the watch reads the address, and applying the manifest reads it again
  // for the templates.
  EXPECT_GT(system_.default_interface_reads(), idle);
  EXPECT_TRUE(logs_.contains(Level::Info, "LAN IP changed: Some(\"10.1.2.3\") -> 10.9.9.9, reprocessing manifest"));
  const int after = system_.default_interface_reads();
  run(OrchestratorLoops::watch_once(*orch));
  // One notice is good for one reading; the next watch is idle again.
  EXPECT_EQ(system_.default_interface_reads(), after);
  EXPECT_EQ(run(orch->last_lan_ip()), std::optional<std::string>("10.9.9.9"));
}

TEST_F(LifecycleTest, AnEmptyHistoryRecordsTheAddressSilently) {
  auto orch = build();
  // With no manifest stored there is nothing to apply again, but the address is still recorded.
  // Otherwise the first watch after the apply below would report a change from None.
  run(OrchestratorLoops::watch_once(*orch));
  EXPECT_EQ(run(orch->last_lan_ip()), std::optional<std::string>("10.1.2.3"));
  EXPECT_FALSE(logs_.contains_text("LAN IP changed"));
  ASSERT_TRUE(run(orch->apply_manifest(parse(testing::template_manifest_json("1")))).ok());
  run(OrchestratorLoops::watch_once(*orch));  // same address: nothing
  EXPECT_FALSE(logs_.contains_text("LAN IP changed"));
}

TEST_F(LifecycleTest, AFailedReapplicationIsLoggedOnceAndNotRetriedForTheSameAddress) {
  auto orch = build();
  Manifest broken = parse(testing::template_manifest_json("broken"));
  broken.services.at("api").config.binary()->env["BAD"] = "{{#if}}";
  // Goes straight to the store, because an apply would fail on the template before the watch had
  // anything to process.
  ASSERT_TRUE(run(orch->store()->append_manifest(broken)).ok());
  run(OrchestratorLoops::watch_once(*orch));
  // The first watch recorded the address although the application failed, so this one sees no
  // change. Otherwise the same error would return with each watch.
  run(OrchestratorLoops::watch_once(*orch));
  EXPECT_EQ(logs_.count(Level::Info, "LAN IP changed: None -> 10.1.2.3, reprocessing manifest"), 1u);
  size_t warnings = 0;
  // Compares the beginning alone; the wording of the template error follows it.
  for (const log::Event& e : logs_.events())
    warnings += e.message.starts_with("Failed to reprocess manifest after IP change: Template error: ") ? 1 : 0;
  EXPECT_EQ(warnings, 1u);
  EXPECT_EQ(run(orch->last_lan_ip()), std::optional<std::string>("10.1.2.3"));
}

TEST_F(LifecycleTest, ALoopStuckInAnIterationIsLeftRunningWithAWarning) {
  testing::LoopbackHttpServer server;
  testing::CannedResponse stall;
  // The server takes the request but sends no headers, which keeps the refresh iteration inside
  // its HTTP call.
  stall.stall_headers = true;
  server.route("/manifest.json", stall);
  OrchestratorConfig config = testing::orchestrator_config(dir_);
  config.ip_check_interval = "0s";
  OrchestratorOptions options;
  // Well below the 3 s time-out of the request, so stop gives up on the loop while the iteration
  // is still running.
  options.loop_stop_wait = 300ms;
  auto orch = build(config, options);
  // Gives the manifest a source URL, so that a refresh fetches it from the stalling server.
  const std::string source = R"("source":")" + server.url("/manifest.json") + R"(",)";
  ASSERT_TRUE(run(orch->apply_manifest(parse(testing::template_manifest_json("1", source)))).ok());
  ASSERT_TRUE(run(orch->start()).ok());
  // The stop must come while the request is open; a loop merely waiting for its next period would
  // see the cancelled token and end in time.
  ASSERT_TRUE(testing::wait_for_log(logs_, Level::Info,
                                    "Loading manifest from URL: " + server.url("/manifest.json") + " (timeout: 3s)"));
  ASSERT_TRUE(run(orch->stop()).ok());
  EXPECT_TRUE(logs_.contains(Level::Warn, "Manifest refresh loop did not stop within timeout"));
  EXPECT_FALSE(logs_.contains(Level::Info, "Manifest refresh loop stopped gracefully"));
  // A loop that overruns its wait leads to a warning and not to an error, so stop still goes on to
  // the reconciler and succeeds.
  EXPECT_TRUE(logs_.contains(Level::Info, "Orchestrator stopped successfully"));
  EXPECT_FALSE(run(orch->is_running()));  // the slot was emptied
  // The iteration ends with its 3 s time-out; the loop then sees the cancelled token.
  ASSERT_TRUE(testing::wait_for_log(logs_, Level::Info, "Manifest refresh loop exited cleanly"));
  EXPECT_TRUE(logs_.contains_text("Manifest refresh failed (attempt 1): Network error: "));
}

}  // namespace
}  // namespace zorvane::orchestrator
