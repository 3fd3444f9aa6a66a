#include "desktop/app/url_opener.h"

#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "desktop/core/service_installer.h"
#include "zorvane/http/message.h"
#include "zorvane/platform/launcher.h"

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
  // Whatever else the application holds without close-on-exec (a library's
  // socket or pipe) stays with it: the opener may outlive us by the life of
  // the browser it starts.
  platform::LaunchSpec spec;
  spec.argv = {program_, std::string(url)};
  spec.search_path = true;
  spec.new_session = true;
  Result<pid_t> launched = platform::launch(spec);
  if (!launched) {
    return shell_error(fmt::format("Failed to open URL: cannot start {}: {}", program_,
                                   std::strerror(launched.error().io_error().value())));
  }
  const pid_t pid = *launched;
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
