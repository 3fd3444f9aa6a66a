/*
 * Turns an open-file limit into a count of running services for the start's log line, and explains
 * errors caused by a lack of descriptors. The limit is raised first; the outcome, failed or not,
 * is then logged with the count for the resulting soft limit. The error path stands apart: it
 * recognises the shortage by the system's message text and reads the limit afresh.
 */
#include "zorvane/reconciler/controller/open_files.h"

#include <sys/resource.h>

#include <fmt/format.h>

#include <cerrno>
#include <system_error>

#include "zorvane/log/log.h"

namespace zorvane::reconciler {
namespace {

std::string os_text(int code) { return std::error_code(code, std::system_category()).message(); }

}  // namespace

// The comparison keeps the unsigned subtraction from wrapping below the reserve. For 1024
// descriptors the result is (1024 - 64) / 5 = 192; 68 leave 4 spare, too few for one service, so
// 0.
uint64_t services_within(uint64_t open_files) {
  return open_files > kFilesReserved ? (open_files - kFilesReserved) / kFilesPerService : 0;
}

void log_open_file_limit(std::string_view target, const platform::OpenFileLimit& limit) {
  const uint64_t room = services_within(limit.soft);
  if (limit.error != 0) {
    log::warn(target, fmt::format("Open files: limit {}, not raised to the hard limit {}: {}; room for about {} "
                                  "running services",
                                  limit.soft, limit.hard, os_text(limit.error), room));
    return;
  }
  const std::string how =
      limit.soft > limit.inherited ? fmt::format("raised from {}", limit.inherited) : std::string("the hard limit");
  log::info(target, fmt::format("Open files: limit {} ({}), room for about {} running services", limit.soft, how, room));
}

void raise_open_file_limit_for_services(std::string_view target) {
  log_open_file_limit(target, platform::raise_open_file_limit());
}

ZorvaneError explain_descriptor_shortage(ZorvaneError error) {
  // The text is searched because an error may carry the system's words only inside its message, as
  // a failed spawn does.
  const std::string text = error.to_string();
  // The system-wide table's words begin with the process's own.
  if (text.find(os_text(EMFILE)) == std::string::npos || text.find(os_text(ENFILE)) != std::string::npos) {
    return error;
  }
  rlimit limit{};
  const std::string held =
      ::getrlimit(RLIMIT_NOFILE, &limit) == 0 ? fmt::format("{} open files", limit.rlim_cur) : "no more open files";
  error.append_to_message(fmt::format(" (out of file descriptors: this process may hold {} and holds them all, "
                                      "about {} for each running service; a higher hard limit of open files lets "
                                      "more run)",
                                      held, kFilesPerService));
  return error;
}

}  // namespace zorvane::reconciler
