/*
 * Builds the dialog text for a failed start out of the error text alone. The error is searched for
 * one fixed phrase, and the result has three cases: phrase missing, phrase with a pid, phrase
 * without one. The first gives the general restart advice; the other two share one message whose
 * wording depends on whether there is a pid to name.
 */
#include "desktop/core/start_failure.h"

#include <fmt/format.h>

#include <cctype>
#include <optional>

namespace zorvane::desktop {
namespace {

// Must match the refusal's wording up to and including "(pid ", because the digits are read from
// right behind it. If the two drift apart, the dialog falls back to the general text.
constexpr std::string_view kHeld = "is in use by another orchestrator (pid ";

// The holder's pid when `error` is the data directory lock's refusal: its
// digits, "" when the holder is unknown; nothing for any other error.
std::optional<std::string> holder_of(std::string_view error) {
  const auto at = error.find(kHeld);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = error.substr(at + kHeld.size());
  // "4242)" stops at the bracket and gives "4242"; "unknown)" stops at once and gives "". The cast
  // is needed because isdigit is undefined for negative char values.
  std::size_t digits = 0;
  while (digits < rest.size() && std::isdigit(static_cast<unsigned char>(rest[digits]))) ++digits;
  return std::string(rest.substr(0, digits));
}

}  // namespace

std::string initialization_failure_text(std::string_view error) {
  const std::optional<std::string> holder = holder_of(error);
  if (!holder) {
    return fmt::format(
        "Failed to initialize Zorvane orchestrator.\n\nError: {}\n\nThe application will now exit. Please restart to "
        "try again.",
        error);
  }
  const bool known = !holder->empty();
  const std::string who =
      known ? fmt::format("Another Zorvane orchestrator (process {})", *holder) : "Another Zorvane orchestrator";
  const std::string stop =
      known ? fmt::format("stop that process (for example: kill {})", *holder) : "stop that orchestrator";
  return fmt::format(
      "Failed to initialize Zorvane orchestrator.\n\nError: {}\n\n{} is using this data directory, and only one can "
      "use it at a time.\n\nTo use Zorvane here, {} and open Zorvane again.\nTo keep the other one, go on with it "
      "instead: it keeps running your services, and its control API answers on port 7333 when it was started with "
      "--api-enabled.\n\nThe application will now exit.",
      error, who, stop);
}

}  // namespace zorvane::desktop
