/*
 * Checks the default settings against a fake platform, the parsing of the interval texts and their
 * handover to the reconciler, and the form of a generated TransientSecret. No case touches the
 * real per-user directories, since each config is either built over FakeSystem or given its paths
 * by hand.
 */
#include "zorvane/orchestrator/orchestrator_config.h"

#include <gtest/gtest.h>

#include <regex>
#include <type_traits>

#include "zorvane/log/log.h"
#include "zorvane/orchestrator/transient_secret.h"
#include "zorvane/platform/fake_system.h"
#include "zorvane/utils/duration.h"

namespace zorvane::orchestrator {
namespace {
namespace fs = std::filesystem;

TEST(OrchestratorConfig, DefaultsTakeThePerUserDirectoriesOrRelativeFallbacks) {
  struct Case {
    std::optional<fs::path> data_home, cache_home;
    fs::path data, cache;
  };
  // The last case knows only a data home: the data directory becomes /x/zorvane while the cache
  // still falls back to ./cache, so the two lookups must not depend on each other.
  const Case cases[] = {
      {fs::path("/home/u/.local/share"), fs::path("/home/u/.cache"), "/home/u/.local/share/zorvane",
       "/home/u/.cache/zorvane"},
      {std::nullopt, std::nullopt, fs::path(".") / "data", fs::path(".") / "cache"},
      {fs::path("/x"), std::nullopt, "/x/zorvane", fs::path(".") / "cache"},
  };
  for (const Case& c : cases) {
    platform::FakeSystem system;
    system.set_data_home(c.data_home);
    system.set_cache_home(c.cache_home);
    const OrchestratorConfig config = OrchestratorConfig::defaults(system);
    EXPECT_EQ(config.data_dir, c.data);
    EXPECT_EQ(config.cache_dir, c.cache);
    EXPECT_EQ(config.reconcile_interval, "5s");
    EXPECT_EQ(config.manifest_refresh_interval, "5m");
    EXPECT_EQ(config.ip_check_interval, "5s");
    EXPECT_EQ(config.forced_shutdown_timeout, "30s");
    EXPECT_EQ(config.max_parallel_downloads, 3u);
  }
}

TEST(OrchestratorConfig, IntervalsParseWithoutFallbackAndFeedTheReconciler) {
  // Built without defaults(): both directories start empty, and the interval texts come from the
  // member initializers.
  OrchestratorConfig config;
  config.data_dir = "/d";
  config.cache_dir = "/c";
  EXPECT_EQ(config.manifest_refresh_interval_duration().value(), std::chrono::minutes(5));
  EXPECT_EQ(config.ip_check_interval_duration().value(), std::chrono::seconds(5));
  config.manifest_refresh_interval = "often";
  auto refresh = config.manifest_refresh_interval_duration();
  ASSERT_FALSE(refresh.ok());
  EXPECT_EQ(refresh.error().kind(), ErrorKind::Config);
  // The expected message is asked of the parser itself, so the test holds that the text passes
  // through unaltered without fixing its wording.
  std::string parser_error;
  (void)parse_duration("often", &parser_error);
  EXPECT_EQ(refresh.error().message(), parser_error);

  // Differs from the default of 3, so a count that was not copied would show below.
  config.max_parallel_downloads = 7;
  const reconciler::ReconcilerConfig rc = config.reconciler_config();
  EXPECT_EQ(rc.debug_string(), R"(ReconcilerConfig { reconcile_interval: "5s", data_dir: "/d", cache_dir: "/c", )"
                               R"(max_parallel_downloads: 7, forced_shutdown_timeout: "30s" })");
}

// No display form: the secret cannot be handed to a log field.
static_assert(!std::is_constructible_v<log::Field, std::string_view, TransientSecret>);

TEST(TransientSecret, IsAFreshLowerCaseVersionFourUuid) {
  // The 4 that opens the third group is the UUID version; 8, 9, a or b opening the fourth are the
  // digits whose top two bits are 10, the variant. Capitals would not match.
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  const TransientSecret a = TransientSecret::generate();
  const TransientSecret b = TransientSecret::generate();
  EXPECT_TRUE(std::regex_match(a.reveal(), form)) << a.reveal();
  EXPECT_TRUE(std::regex_match(b.reveal(), form)) << b.reveal();
  // Two draws, so a generator that returned one fixed, well-formed value would fail here.
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace zorvane::orchestrator
