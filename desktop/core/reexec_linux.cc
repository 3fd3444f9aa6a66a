#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "desktop/core/reexec.h"
#include "zorvane/platform/open_file_limit.h"

namespace zorvane::desktop {

Result<std::filesystem::path> own_executable() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return ZorvaneError::platform("cannot find the running executable: " + ec.message());
  return path;
}

Result<void> reexec_self(const std::vector<std::string>& argv) {
  if (argv.empty()) return ZorvaneError::platform("no arguments to start again with");
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // The new image starts with the open-file limit this one inherited, so
  // that it raises it, and hands it on to its children, as this one did.
  rlimit raised{};
  const std::optional<rlimit> inherited = platform::child_open_file_limit();
  const bool lowered = inherited && ::getrlimit(RLIMIT_NOFILE, &raised) == 0 &&
                       ::setrlimit(RLIMIT_NOFILE, &*inherited) == 0;
  ::execv("/proc/self/exe", args.data());
  const int error = errno;
  if (lowered) ::setrlimit(RLIMIT_NOFILE, &raised);
  return ZorvaneError::platform(std::string("cannot execute the application again: ") + std::strerror(error));
}

}  // namespace zorvane::desktop
