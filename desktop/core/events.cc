/*
 * Builds event payloads as JSON text and hands service messages, quoted and escaped, to the host.
 */
#include "desktop/core/events.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace zorvane::desktop {

void emit_service_event(UiHost& ui, std::string_view event, std::string_view message) {
  const std::string payload = nlohmann::json(std::string(message)).dump();
  ui.emit(event, payload);
}

std::string progress_payload(std::uint64_t downloaded, std::uint8_t percentage, std::uint64_t total) {
  // fmt prints a uint8_t as a number, not a character: 42 gives "percentage":42.
  return fmt::format(R"({{"downloaded":{},"percentage":{},"total":{}}})", downloaded, percentage, total);
}

}  // namespace zorvane::desktop
