/*
 * The effective uid is checked first and the capability set second, because a process that is not
 * root can still hold capabilities. The first match gives the skip reason.
 */
#include "support/unprivileged.h"

#include <unistd.h>

#include <fstream>

namespace zorvane::testing {

namespace {

// The CapEff line of /proc/self/status, hexadecimal; "" when unreadable.
std::string effective_capabilities() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    // 7 is the length of "CapEff:", so the search skips the blanks after it and returns the digits
    // alone.
    if (line.rfind("CapEff:", 0) == 0) return line.substr(line.find_first_not_of(" \t", 7));
  }
  return "";
}

}  // namespace

std::optional<std::string> privileged_reason() {
  constexpr const char* kCarrier =
      ", where a normal user's limits do not apply: the unprivileged run (ctest -L unprivileged) carries this test";
  if (::geteuid() == 0) return std::string("runs as root (effective uid 0)") + kCarrier;
  const std::string caps = effective_capabilities();
  // Any nonzero digit means a capability is held: "0000000000000400" is privileged, while all
  // zeros or an empty string is not.
  if (caps.find_first_not_of('0') != std::string::npos) {
    return "runs with capabilities (CapEff " + caps + ")" + kCarrier;
  }
  return std::nullopt;
}

}  // namespace zorvane::testing
