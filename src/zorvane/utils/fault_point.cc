/*
 * Ends the process on the spot, with no cleanup run, when the environment names this point.
 */
#include "zorvane/utils/fault_point.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>

namespace zorvane {

void fault_point(std::string_view name) {
  const char* wanted = std::getenv(kFaultPointVariable);
  if (wanted == nullptr || name != wanted) return;
  ::kill(::getpid(), SIGKILL);
  ::pause();
}

}  // namespace zorvane
