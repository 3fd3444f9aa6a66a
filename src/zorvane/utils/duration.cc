/*
 * Turns duration texts into nanoseconds and back. Parsing walks the text once, one number and unit
 * per round, and adds the terms up in 128-bit arithmetic that is clamped to the 64-bit maximum, so
 * a huge value saturates instead of overflowing. Each refusal stores a description through the
 * optional error pointer, and the variant with a context puts that description into its error.
 * Formatting picks one unit and writes the remainder as a decimal fraction.
 */
#include "zorvane/utils/duration.h"

#include <fmt/format.h>

#include <cstdint>
#include <limits>

namespace zorvane {
namespace {

constexpr std::int64_t kSecond = 1000000000;

struct Unit {
  std::string_view name;
  std::int64_t nanos;
};

// Matching is exact, case included: "m" is a minute and "M" a month. A month is 30.44 days, which
// makes 2630016 seconds.
constexpr Unit kUnits[] = {
    {"ns", 1}, {"nsec", 1}, {"nanosecond", 1}, {"nanoseconds", 1},
    {"us", 1000}, {"usec", 1000}, {"\xC2\xB5s", 1000}, {"microsecond", 1000}, {"microseconds", 1000},
    {"ms", 1000000}, {"msec", 1000000}, {"millisecond", 1000000}, {"milliseconds", 1000000},
    {"s", kSecond}, {"sec", kSecond}, {"secs", kSecond}, {"second", kSecond}, {"seconds", kSecond},
    {"m", 60 * kSecond}, {"min", 60 * kSecond}, {"mins", 60 * kSecond}, {"minute", 60 * kSecond},
    {"minutes", 60 * kSecond},
    {"h", 3600 * kSecond}, {"hr", 3600 * kSecond}, {"hrs", 3600 * kSecond}, {"hour", 3600 * kSecond},
    {"hours", 3600 * kSecond},
    {"d", 86400 * kSecond}, {"day", 86400 * kSecond}, {"days", 86400 * kSecond},
    {"w", 604800 * kSecond}, {"week", 604800 * kSecond}, {"weeks", 604800 * kSecond},
    {"M", 2630016 * kSecond}, {"month", 2630016 * kSecond}, {"months", 2630016 * kSecond},
    {"y", 31557600 * kSecond}, {"year", 31557600 * kSecond}, {"years", 31557600 * kSecond},
};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
// Unit names are ASCII letters, and the micro sign (two bytes).
bool is_unit_byte(char c) {
  // Bytes are judged singly, so half a micro sign passes here and is refused later as an unknown
  // unit.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '\xC2' || c == '\xB5';
}

using Wide = __int128;
constexpr Wide kMax = std::numeric_limits<std::int64_t>::max();

bool fail(std::string* error, std::string message) {
  // Callers may pass no error string, and then the description is dropped.
  if (error) *error = std::move(message);
  return false;
}

}  // namespace

std::optional<std::chrono::nanoseconds> parse_duration(std::string_view text, std::string* error) {
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n && is_space(text[i])) ++i;
  if (i == n) {
    fail(error, "value was empty");
    return std::nullopt;
  }
  {
    // "0" alone (with white space around it) is zero.
    std::size_t j = i;
    if (text[j] == '0') {
      ++j;
      while (j < n && is_space(text[j])) ++j;
      if (j == n) return std::chrono::nanoseconds{0};
    }
  }
  Wide total = 0;
  while (i < n) {
    // The number: digits, optionally a dot and more digits.
    const std::size_t start = i;
    Wide whole = 0;
    bool saturated = false;
    while (i < n && is_digit(text[i])) {
      whole = whole * 10 + (text[i] - '0');
      // Clamping after every digit keeps the next multiplication by ten within 128 bits, however
      // long the run of digits is.
      if (whole > kMax) {
        whole = kMax;
        saturated = true;
      }
      ++i;
    }
    std::string_view fraction;
    if (i < n && text[i] == '.') {
      const std::size_t f = ++i;
      while (i < n && is_digit(text[i])) ++i;
      fraction = text.substr(f, i - f);
      // A dot needs digits on at least one side: ".5s" and "5.s" are accepted, ".s" is not.
      if (fraction.empty() && i - 1 == start) {
        fail(error, fmt::format("expected number at {}", start));
        return std::nullopt;
      }
    } else if (i == start) {
      fail(error, fmt::format("expected number at {}", start));
      return std::nullopt;
    }
    while (i < n && is_space(text[i])) ++i;
    // The unit.
    const std::size_t unit_start = i;
    while (i < n && is_unit_byte(text[i])) ++i;
    const std::string_view unit = text.substr(unit_start, i - unit_start);
    if (unit.empty()) {
      // "5,3m" has a wrong character where the unit belongs, while "5" simply ends too early; each
      // gets its own message.
      if (i < n) {
        fail(error, fmt::format("invalid character at {}", i));
      } else {
        fail(error, "time unit needed, for example 5s or 200ms");
      }
      return std::nullopt;
    }
    const Unit* found = nullptr;
    for (const Unit& u : kUnits) {
      if (u.name == unit) found = &u;
    }
    if (found == nullptr) {
      fail(error, fmt::format("unknown time unit \"{}\", supported units: ns, us, ms, sec, min, hours, days, "
                              "weeks, months, years (and a few variations)",
                              unit));
      return std::nullopt;
    }
    // The product cannot overflow: a number below 2^63 times the longest unit, about 3.2e16, stays
    // far under the 128-bit limit.
    Wide term = saturated ? kMax : whole * found->nanos;
    // Fraction digits past nanosecond precision are dropped.
    Wide scale = found->nanos;
    for (char c : fraction) {
      // For "1.5us" the scale goes from 1000 to 100, and the digit 5 adds 500. Below 10 a further
      // digit would be worth less than a nanosecond.
      if (scale < 10) break;
      scale /= 10;
      term += (c - '0') * scale;
    }
    total += term > kMax ? kMax : term;
    // Both summands are at most kMax, so the sum fits before it is clamped.
    if (total > kMax) total = kMax;
    while (i < n && is_space(text[i])) ++i;
    // Catches a stray character after a complete term, as in "5s,3m", which is refused at position
    // 2.
    if (i < n && !is_digit(text[i]) && text[i] != '.') {
      fail(error, fmt::format("expected number at {}", i));
      return std::nullopt;
    }
  }
  // The cast loses nothing, as total lies between 0 and kMax; a minus sign is refused as a missing
  // number.
  return std::chrono::nanoseconds{static_cast<std::int64_t>(total)};
}

Result<std::chrono::nanoseconds> parse_duration_with_context(std::string_view text, std::string_view context) {
  std::string why;
  if (auto d = parse_duration(text, &why)) return *d;
  return ZorvaneError::with_context(context, why);
}

std::string format_duration(std::chrono::nanoseconds d) {
  const std::int64_t v = d.count();
  const bool negative = v < 0;
  // Negated as unsigned, because the smallest 64-bit value has no positive counterpart in the
  // signed type.
  const std::uint64_t ns = negative ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
  struct Scale {
    std::uint64_t nanos;
    int digits;
    std::string_view unit;
  };
  static constexpr Scale kScales[] = {
      {1000000000, 9, "s"}, {1000000, 6, "ms"}, {1000, 3, "\xC2\xB5s"}, {1, 0, "ns"}};
  for (const Scale& s : kScales) {
    // The last scale is taken even for 0, which gives "0ns".
    if (ns < s.nanos && s.nanos != 1) continue;
    std::string out = negative ? "-" : "";
    out += fmt::format("{}", ns / s.nanos);
    std::uint64_t rest = ns % s.nanos;
    if (rest != 0) {
      // Padding to the unit's digits keeps the place value: a rest of 1 in seconds becomes
      // "000000001", not "1".
      std::string frac = fmt::format("{:0{}}", rest, s.digits);
      while (!frac.empty() && frac.back() == '0') frac.pop_back();
      out += '.';
      out += frac;
    }
    out += s.unit;
    return out;
  }
  return "0ns";
}

}  // namespace zorvane
