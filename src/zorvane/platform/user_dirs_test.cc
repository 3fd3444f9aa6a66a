/*
 * Runs a table of made-up environments through the four resolve functions and compares each result
 * with the expected path, so the outcome does not depend on who runs the test or on the real
 * environment.
 */
#include "zorvane/platform/user_dirs.h"

#include <gtest/gtest.h>

namespace zorvane::platform {
namespace {

TEST(UserDirs, XdgRulesWithFallbacks) {
  using P = std::optional<std::filesystem::path>;
  // The environment is {HOME, XDG_DATA_HOME, XDG_CACHE_HOME, XDG_CONFIG_HOME,
  // the user database's home}.
  const struct {
    // Names the row in a failure message, through SCOPED_TRACE.
    const char* name;
    // Filled by position, so the rows depend on the field order of UserEnvironment; as the fields
    // share one type, reordering them would still compile and shift the values. In a row, {} means
    // unset and "" means set but empty.
    UserEnvironment env;
    // nullopt expects that no directory can be resolved. In the last row only the cache and home
    // are nullopt, because data and config have absolute XDG values and need no home.
    P home, data, cache, config;
  } cases[] = {
      {"home only", {"/home/ann", {}, {}, {}, {}}, "/home/ann", "/home/ann/.local/share/zorvane",
       "/home/ann/.cache/zorvane", "/home/ann/.config"},
      {"xdg set", {"/home/ann", "/xdg/data", "/xdg/cache", "/xdg/config", {}}, "/home/ann", "/xdg/data/zorvane",
       "/xdg/cache/zorvane", "/xdg/config"},
      {"relative xdg ignored", {"/home/ann", "data", "cache", "config", {}}, "/home/ann",
       "/home/ann/.local/share/zorvane", "/home/ann/.cache/zorvane", "/home/ann/.config"},
      {"empty xdg ignored", {"/home/ann", "", "", "", {}}, "/home/ann", "/home/ann/.local/share/zorvane",
       "/home/ann/.cache/zorvane", "/home/ann/.config"},
      {"no HOME: user database", {{}, {}, {}, {}, "/var/lib/svc"}, "/var/lib/svc",
       "/var/lib/svc/.local/share/zorvane", "/var/lib/svc/.cache/zorvane", "/var/lib/svc/.config"},
      {"empty HOME: user database", {"", {}, {}, {}, "/var/lib/svc"}, "/var/lib/svc",
       "/var/lib/svc/.local/share/zorvane", "/var/lib/svc/.cache/zorvane", "/var/lib/svc/.config"},
      {"HOME wins over the database", {"/home/ann", {}, {}, {}, "/var/lib/svc"}, "/home/ann",
       "/home/ann/.local/share/zorvane", "/home/ann/.cache/zorvane", "/home/ann/.config"},
      {"no home at all", {{}, {}, {}, {}, {}}, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"no home, xdg set", {{}, "/xdg/data", {}, "/xdg/config", {}}, std::nullopt, "/xdg/data/zorvane", std::nullopt,
       "/xdg/config"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // EXPECT rather than ASSERT lets the remaining functions and rows run after a mismatch.
    EXPECT_EQ(resolve_home_dir(c.env), c.home);
    EXPECT_EQ(resolve_data_dir(c.env, "zorvane"), c.data);
    EXPECT_EQ(resolve_cache_dir(c.env, "zorvane"), c.cache);
    EXPECT_EQ(resolve_config_home(c.env), c.config);
  }
}

}  // namespace
}  // namespace zorvane::platform
