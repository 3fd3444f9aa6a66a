#include "desktop/app/url_opener.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "desktop/core/service_installer.h"
#include "zorvane/http/message.h"

extern char** environ;

namespace zorvane::desktop::app {
namespace {

bool has_prefix_icase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && http::iequals(text.substr(0, prefix.size()), prefix);
}

}  // namespace

bool openable_url(std::string_view url) {
  for (const char c : url) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7f) return false;
  }
  size_t rest = 0;
  if (has_prefix_icase(url, "http://")) {
    rest = 7;
  } else if (has_prefix_icase(url, "https://")) {
    rest = 8;
  } else {
    return false;
  }
  const std::string_view authority = url.substr(rest, url.find_first_of("/?#", rest) - rest);
  // The host is what follows any "user@" and precedes any ":port".
  std::string_view host = authority.substr(authority.rfind('@') == std::string_view::npos ? 0 : authority.rfind('@') + 1);
  if (!host.empty() && host.front() != '[') host = host.substr(0, host.find(':'));
  return !host.empty();
}

Result<void> ProgramUrlOpener::open(std::string_view url) {
  if (!openable_url(url)) {
    return shell_error(fmt::format("Refusing to open {}: only http and https URLs are opened", url));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // Whatever else the application holds without close-on-exec (a library's
  // socket or pipe) stays with it: the opener may outlive us by the life of
  // the browser it starts.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);

  const std::string target(url);
  std::vector<char*> argv{const_cast<char*>(program_.c_str()), const_cast<char*>(target.c_str()), nullptr};
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, program_.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (rc != 0) return shell_error(fmt::format("Failed to open URL: cannot start {}: {}", program_, std::strerror(rc)));
  // The opener may live as long as the browser it starts; it is reaped
  // whenever it ends, without holding anyone up.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return ok();
}

}  // namespace zorvane::desktop::app
