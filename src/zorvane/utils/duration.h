// Human-readable durations: the one parser every duration text of the system
// goes through, and the compact form used in log and error messages.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "zorvane/result.h"

namespace zorvane {

// One or more terms, each a number (a decimal fraction allowed) and a unit,
// added up; white space may stand between terms and between a number and its
// unit. Units: ns nsec; us usec µs; ms msec; s sec secs second seconds;
// m min mins minute minutes; h hr hrs hour hours; d day days; w week weeks;
// M month months (30.44 days); y year years (365.25 days); each long form
// also with the unit's full name ("nanoseconds", "milliseconds", ...). The
// text "0" alone is zero. Sums beyond the range of the result saturate at
// its maximum. On failure `error` (when given) receives the description.
std::optional<std::chrono::nanoseconds> parse_duration(std::string_view text, std::string* error = nullptr);

// parse_duration, with a failure wrapped as ZorvaneError::with_context(context, description).
Result<std::chrono::nanoseconds> parse_duration_with_context(std::string_view text, std::string_view context);

// The compact form: the value in the largest of s, ms, µs and ns in which it
// is at least 1, without trailing zeros: "5s", "1.5s", "200ms", "0ns".
std::string format_duration(std::chrono::nanoseconds d);

}  // namespace zorvane
