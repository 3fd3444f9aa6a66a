#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "desktop/core/reexec.h"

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
  ::execv("/proc/self/exe", args.data());
  return ZorvaneError::platform(std::string("cannot execute the application again: ") + std::strerror(errno));
}

}  // namespace zorvane::desktop
