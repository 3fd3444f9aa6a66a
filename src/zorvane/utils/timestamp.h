// RFC 3339 date-times: the UTC instants of records, marker files and API bodies.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace zorvane {

using Timestamp = std::chrono::sys_time<std::chrono::nanoseconds>;

// "2024-05-01T12:30:00Z", "2024-05-01T14:30:00.5+02:00", ...: date, "T" (or
// "t" or one space), time, an optional fraction (digits past the ninth are
// dropped) and "Z" or a numeric offset; the instant is returned in UTC. On
// failure `error` (when given) receives a description.
std::optional<Timestamp> parse_rfc3339(std::string_view text, std::string* error = nullptr);

// UTC, "Z", and a fraction of 3, 6 or 9 digits only when the nanoseconds are
// not zero (the fewest that hold them exactly): "2024-05-01T12:30:00Z",
// "2024-05-01T12:30:00.500Z", "2024-05-01T12:30:00.000000001Z".
std::string format_rfc3339(Timestamp t);

// The current UTC time, nanosecond precision.
Timestamp utc_now();

}  // namespace zorvane
