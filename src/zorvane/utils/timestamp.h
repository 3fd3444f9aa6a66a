// RFC 3339 date-times: the UTC instants of records, marker files and API bodies.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zorvane {

using Timestamp = std::chrono::sys_time<std::chrono::nanoseconds>;

// The latest instant parse_rfc3339 reads back (2262-04-11T23:47:15.999999999Z):
// the ceiling for saturating time arithmetic whose result is written to a
// record, so that the record can still be read.
inline constexpr Timestamp kLatestStorableTimestamp{
    std::chrono::nanoseconds{(INT64_MAX / 1000000000 - 1) * 1000000000 + 999999999}};

// "2024-05-01T12:30:00Z", "2024-05-01T14:30:00.5+02:00", ...: date, "T" (or
// "t" or one space), time, an optional fraction (digits past the ninth are
// dropped) and "Z" or a numeric offset; the instant is returned in UTC. On
// failure `error` (when given) receives a description.
std::optional<Timestamp> parse_rfc3339(std::string_view text, std::string* error = nullptr);

// UTC, "Z", and a fraction of 3, 6 or 9 digits only when the nanoseconds are
// not zero (the fewest that hold them exactly): "2024-05-01T12:30:00Z",
// "2024-05-01T12:30:00.500Z", "2024-05-01T12:30:00.000000001Z".
std::string format_rfc3339(Timestamp t);

// The display form of log fields and messages: the RFC 3339 text with a blank
// for the "T" and " UTC" for the "Z": "2025-03-04 09:15:40.104322 UTC".
std::string format_utc_display(Timestamp t);

// The current UTC time, nanosecond precision.
Timestamp utc_now();

}  // namespace zorvane
