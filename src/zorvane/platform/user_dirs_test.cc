#include "zorvane/platform/user_dirs.h"

#include <gtest/gtest.h>

namespace zorvane::platform {
namespace {

TEST(UserDirs, XdgRulesWithFallbacks) {
  using P = std::optional<std::filesystem::path>;
  const struct {
    const char* name;
    UserEnvironment env;
    P home, data, cache;
  } cases[] = {
      {"home only", {"/home/ann", {}, {}, {}}, "/home/ann", "/home/ann/.local/share/zorvane", "/home/ann/.cache/zorvane"},
      {"xdg set", {"/home/ann", "/xdg/data", "/xdg/cache", {}}, "/home/ann", "/xdg/data/zorvane", "/xdg/cache/zorvane"},
      {"relative xdg ignored", {"/home/ann", "data", "cache", {}}, "/home/ann", "/home/ann/.local/share/zorvane",
       "/home/ann/.cache/zorvane"},
      {"empty xdg ignored", {"/home/ann", "", "", {}}, "/home/ann", "/home/ann/.local/share/zorvane",
       "/home/ann/.cache/zorvane"},
      {"no HOME: user database", {{}, {}, {}, "/var/lib/svc"}, "/var/lib/svc", "/var/lib/svc/.local/share/zorvane",
       "/var/lib/svc/.cache/zorvane"},
      {"empty HOME: user database", {"", {}, {}, "/var/lib/svc"}, "/var/lib/svc",
       "/var/lib/svc/.local/share/zorvane", "/var/lib/svc/.cache/zorvane"},
      {"HOME wins over the database", {"/home/ann", {}, {}, "/var/lib/svc"}, "/home/ann",
       "/home/ann/.local/share/zorvane", "/home/ann/.cache/zorvane"},
      {"no home at all", {{}, {}, {}, {}}, std::nullopt, std::nullopt, std::nullopt},
      {"no home, xdg set", {{}, "/xdg/data", {}, {}}, std::nullopt, "/xdg/data/zorvane", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(resolve_home_dir(c.env), c.home);
    EXPECT_EQ(resolve_data_dir(c.env, "zorvane"), c.data);
    EXPECT_EQ(resolve_cache_dir(c.env, "zorvane"), c.cache);
  }
}

}  // namespace
}  // namespace zorvane::platform
