// The restart policy of a service.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "zorvane/result.h"
#include "zorvane/utils/json_writer.h"
#include "zorvane/utils/typed_reader.h"

namespace zorvane::manifest {

enum class RestartMode { Never, Limited, Always };

// "never", "limited", "always": the document form.
std::string_view to_string(RestartMode mode);
// "Never", "Limited", "Always": the form used in log messages.
std::string_view display_name(RestartMode mode);

std::string default_restart_delay();      // "15s"
std::string default_restart_max_delay();  // "5m"

struct RestartConfig {
  RestartMode mode = RestartMode::Limited;
  std::uint32_t attempts = 3;             // restarts allowed in mode limited
  std::string delay = "15s";              // base of the back-off
  std::string max_delay = "5m";           // upper bound of the back-off

  // Both durations must parse; the first that does not is reported as a
  // configuration error naming it.
  Result<void> validate() const;

  bool operator==(const RestartConfig&) const = default;
};

// An object (in JSON also an array of the values in field order, trailing ones
// defaulted, and the mode also as a one-key object {"never": null}).
bool read_restart_config(doc::ReadContext& ctx, const doc::Node& node, RestartConfig& out);
// "mode", "attempts", "delay", "max_delay", all always written.
OrderedJson to_json(const RestartConfig& restart);

}  // namespace zorvane::manifest
