/*
 * Resolves a user's directories in two stages: current() copies the environment into a
 * UserEnvironment, and the resolve functions then read only that copy. Data and cache paths share
 * one helper, which prefers an absolute XDG value and otherwise builds on the home directory; the
 * configuration path follows the same order without an app name. A result is nullopt only when
 * neither an XDG value nor a home is usable. Nothing here creates a directory or checks that one
 * exists.
 */
#include "zorvane/platform/user_dirs.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace zorvane::platform {
namespace {

// Keeps unset (nullopt) apart from set but empty (""), and copies the text because a later change
// to the environment may invalidate getenv's pointer.
std::optional<std::string> env_var(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> passwd_home_of(uid_t uid) {
  // sysconf gives -1 when the system names no size, and the buffer then starts at 4096 bytes.
  long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 4096);
  passwd pw{};
  passwd* found = nullptr;
  while (true) {
    int rc = getpwuid_r(uid, &pw, buf.data(), buf.size(), &found);
    // ERANGE means the entry did not fit, so the buffer doubles: from 4096 it takes eight
    // doublings to reach 1 MiB, and the try at that size is the last.
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    // A user without an entry is not an error to getpwuid_r: it returns 0 and leaves found null.
    if (rc != 0 || found == nullptr || found->pw_dir == nullptr) return std::nullopt;
    // pw_dir points into buf, which dies on return, so the text is copied.
    return std::string(found->pw_dir);
  }
}

// An XDG variable counts only when it is an absolute path.
std::optional<std::filesystem::path> xdg_base(const std::optional<std::string>& value) {
  if (!value || value->empty() || (*value)[0] != '/') return std::nullopt;
  return std::filesystem::path(*value);
}

std::optional<std::filesystem::path> resolve_app_dir(const UserEnvironment& env,
                                                     const std::optional<std::string>& xdg_value,
                                                     const char* home_relative, std::string_view app) {
  // app has to be a relative name, since joining an absolute path with operator/ would discard the
  // base.
  if (auto base = xdg_base(xdg_value)) return *base / app;
  if (auto home = resolve_home_dir(env)) return *home / home_relative / app;
  return std::nullopt;
}

}  // namespace

UserEnvironment UserEnvironment::current() {
  UserEnvironment env;
  env.home = env_var("HOME");
  env.xdg_data_home = env_var("XDG_DATA_HOME");
  env.xdg_cache_home = env_var("XDG_CACHE_HOME");
  env.xdg_config_home = env_var("XDG_CONFIG_HOME");
  if (!env.home || env.home->empty()) env.passwd_home = passwd_home_of(getuid());
  return env;
}

std::optional<std::filesystem::path> resolve_home_dir(const UserEnvironment& env) {
  if (env.home && !env.home->empty()) return std::filesystem::path(*env.home);
  if (env.passwd_home && !env.passwd_home->empty()) return std::filesystem::path(*env.passwd_home);
  return std::nullopt;
}

std::optional<std::filesystem::path> resolve_data_dir(const UserEnvironment& env, std::string_view app) {
  return resolve_app_dir(env, env.xdg_data_home, ".local/share", app);
}

std::optional<std::filesystem::path> resolve_cache_dir(const UserEnvironment& env, std::string_view app) {
  return resolve_app_dir(env, env.xdg_cache_home, ".cache", app);
}

std::optional<std::filesystem::path> resolve_config_home(const UserEnvironment& env) {
  if (auto base = xdg_base(env.xdg_config_home)) return *base;
  if (auto home = resolve_home_dir(env)) return *home / ".config";
  return std::nullopt;
}

}  // namespace zorvane::platform
