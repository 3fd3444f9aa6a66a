/*
 * Drives the settings check against real directories under a temporary one: a table of broken
 * configurations compared by the start of their error text, then a passing run that creates and
 * probes both directories. A last test covers the printed form and the two duration accessors.
 */
#include "zorvane/reconciler/state/reconciler_config.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace zorvane::reconciler {
namespace {

using testing::TempDir;
using testing::write_file;

// Meant to pass validation as it stands, so a case fails only by its own edit. Neither parent, a
// nor b, is made here.
ReconcilerConfig config_in(const TempDir& tmp) {
  return ReconcilerConfig{"5s", tmp / "a/data", tmp / "b/cache", 3, "30s"};
}

TEST(ReconcilerConfig, ValidateReportsTheFirstFailure) {
  TempDir tmp;
  // A path below this file cannot be created, while the file itself exists and fails only at the
  // probe.
  write_file(tmp / "plain", "x");
  struct Case {
    const char* name;
    // A plain function pointer takes lambdas without captures, so the temporary directory is
    // handed in as an argument.
    void (*edit)(ReconcilerConfig&, const TempDir&);
    std::string error;  // the start of the rendered error
  };
  const Case cases[] = {
      {"bad interval", [](ReconcilerConfig& c, const TempDir&) { c.reconcile_interval = "fast"; },
       "Configuration error: Invalid reconcile_interval 'fast': "},
      {"bad interval before bad timeout",
       [](ReconcilerConfig& c, const TempDir&) {
         // All three settings are broken, and the interval must be the one reported.
         c.reconcile_interval = "";
         c.forced_shutdown_timeout = "x";
         c.max_parallel_downloads = 0;
       },
       "Configuration error: Invalid reconcile_interval '': "},
      {"bad timeout", [](ReconcilerConfig& c, const TempDir&) { c.forced_shutdown_timeout = "soon"; },
       "Configuration error: Invalid forced_shutdown_timeout 'soon': "},
      {"no downloads", [](ReconcilerConfig& c, const TempDir&) { c.max_parallel_downloads = 0; },
       "Configuration error: max_parallel_downloads must be greater than 0"},
      {"data dir below a file", [](ReconcilerConfig& c, const TempDir& t) { c.data_dir = t / "plain/data"; },
       "File system error at '" + (tmp / "plain/data").string() + "': Failed to create data directory: "},
      {"cache dir below a file", [](ReconcilerConfig& c, const TempDir& t) { c.cache_dir = t / "plain/cache"; },
       "File system error at '" + (tmp / "plain/cache").string() + "': Failed to create cache directory: "},
      {"data dir is a file", [](ReconcilerConfig& c, const TempDir& t) { c.data_dir = t / "plain"; },
       "File system error at '" + (tmp / "plain").string() + "': Data directory is not writable: Not a directory"},
      {"cache dir is a file", [](ReconcilerConfig& c, const TempDir& t) { c.cache_dir = t / "plain"; },
       "File system error at '" + (tmp / "plain").string() + "': Cache directory is not writable: Not a directory"},
  };
  for (const Case& c : cases) {
    // A new copy per case keeps the edits apart; directories made by earlier cases stay in the
    // shared tmp.
    ReconcilerConfig config = config_in(tmp);
    c.edit(config, tmp);
    auto r = config.validate();
    ASSERT_FALSE(r.ok()) << c.name;
    // Only the start is compared, as what may follow is the parser's or the system's own wording.
    EXPECT_EQ(r.error().to_string().substr(0, c.error.size()), c.error) << c.name << ": " << r.error().to_string();
  }
}

TEST(ReconcilerConfig, ValidateCreatesTheDirectoriesAndRemovesItsProbe) {
  TempDir tmp;
  const ReconcilerConfig config = config_in(tmp);
  // Longer than the new probe and only in the cache directory, so one run meets both a leftover
  // probe and none.
  write_file(config.cache_dir / ".zorvane_test", "an older probe, longer than four bytes");
  ASSERT_TRUE(config.validate().ok());
  EXPECT_TRUE(std::filesystem::is_directory(config.data_dir));
  EXPECT_FALSE(std::filesystem::exists(config.data_dir / ".zorvane_test"));
  EXPECT_FALSE(std::filesystem::exists(config.cache_dir / ".zorvane_test"));
}

TEST(ReconcilerConfig, PrintedFormQuotesTextsAndPaths) {
  const ReconcilerConfig config{"5s", "/var/lib/zor \"v\"", "/cache", 3, "30s"};
  EXPECT_EQ(config.debug_string(),
            R"(ReconcilerConfig { reconcile_interval: "5s", data_dir: "/var/lib/zor \"v\"", cache_dir: "/cache", )"
            R"(max_parallel_downloads: 3, forced_shutdown_timeout: "30s" })");
  // An empty optional is unequal to a duration, so this checks parse success and value at once.
  EXPECT_EQ(config.reconcile_interval_duration(), std::chrono::seconds(5));
  std::string why;
  ReconcilerConfig unparsable = config;
  unparsable.forced_shutdown_timeout = "x";
  EXPECT_FALSE(unparsable.forced_shutdown_timeout_duration(&why));
  EXPECT_FALSE(why.empty());
}

}  // namespace
}  // namespace zorvane::reconciler
