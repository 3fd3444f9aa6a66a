// The user's home directory, the per-user data and cache directories of an
// application and the user's configuration directory, by the rules of the
// XDG base directories:
//   home:   $HOME when set and not empty, else the home of the user database entry
//   data:   $XDG_DATA_HOME when absolute, else home/".local/share"; joined with the app name
//   cache:  $XDG_CACHE_HOME when absolute, else home/".cache"; joined with the app name
//   config: $XDG_CONFIG_HOME when absolute, else home/".config" (the base, where
//           other programs, systemd's user units among them, look for files)
// A relative or empty XDG variable is ignored, as the XDG rules require.
// (On macOS the data directory is home/"Library/Application Support"/app and
// the cache directory home/"Library/Caches"/app.)
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zorvane::platform {

// The inputs of the rules, so that they can be tried without touching the
// process environment.
struct UserEnvironment {
  std::optional<std::string> home;            // $HOME
  std::optional<std::string> xdg_data_home;   // $XDG_DATA_HOME
  std::optional<std::string> xdg_cache_home;  // $XDG_CACHE_HOME
  std::optional<std::string> xdg_config_home; // $XDG_CONFIG_HOME
  std::optional<std::string> passwd_home;     // home of the user database entry of the real uid

  // Reads the environment; the user database only when $HOME does not decide.
  static UserEnvironment current();
};

std::optional<std::filesystem::path> resolve_home_dir(const UserEnvironment& env);
std::optional<std::filesystem::path> resolve_data_dir(const UserEnvironment& env, std::string_view app);
std::optional<std::filesystem::path> resolve_cache_dir(const UserEnvironment& env, std::string_view app);
std::optional<std::filesystem::path> resolve_config_home(const UserEnvironment& env);

}  // namespace zorvane::platform
