/*
 * Decides whether a service may be restarted now, from its restart mode, the restarts counted so
 * far and the earliest permitted time. The overload without a time supplies the current one, so
 * callers can also ask about a fixed moment. Neither changes the restart info; counting a restart
 * is left to the caller.
 */
#include "zorvane/reconciler/policy.h"

#include <fmt/format.h>

#include "zorvane/log/log.h"

namespace zorvane::reconciler {
namespace {

constexpr std::string_view kTarget = "zorvane::reconciler::policy";

// "2025-03-04 09:15:40.104322 UTC": the RFC 3339 text with a space for the
// "T" and " UTC" for the "Z".
std::string utc_text(Timestamp t) {
  std::string text = format_rfc3339(t);
  if (const auto at = text.find('T'); at != std::string::npos) text[at] = ' ';
  if (!text.empty() && text.back() == 'Z') text.replace(text.size() - 1, 1, " UTC");
  return text;
}

}  // namespace

bool PolicyEnforcer::should_restart(const RestartConfig& config, const RestartInfo& info) const {
  return should_restart(config, info, utc_now());
}

bool PolicyEnforcer::should_restart(const RestartConfig& config, const RestartInfo& info, Timestamp now) const {
  // With 3 attempts, counts 0 to 2 pass and 3 is refused; other modes ignore the count.
  if (config.mode == RestartMode::Never || (config.mode == RestartMode::Limited && info.count >= config.attempts)) {
    log::debug(kTarget, fmt::format("Restarts not allowed: mode={}, attempts={}/{}", display_name(config.mode),
                                    info.count, config.attempts));
    return false;
  }
  // An unset time means no wait, and the exact moment of eligibility already passes.
  if (info.next_eligible && now < *info.next_eligible) {
    log::debug(kTarget, "Not eligible for restart until " + utc_text(*info.next_eligible));
    return false;
  }
  log::info(kTarget, "Service is eligible for restart");
  return true;
}

}  // namespace zorvane::reconciler
