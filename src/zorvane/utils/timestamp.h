// RFC 3339 date-times: the UTC instants of records, marker files and API bodies.
#pragma once

#include <algorithm>
#include <chrono>
#include <compare>
#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "zorvane/runtime/saturating_time.h"

namespace zorvane {

// A UTC instant of the years 0000 to 9999, to the nanosecond: every instant an
// RFC 3339 text with a four-digit year can name. Whole seconds since
// 1970-01-01T00:00:00Z and the nanoseconds past them are held apart, so a
// "0001-01-01T00:00:00Z" read from a document is kept and written back as it
// was, although a 64-bit nanosecond clock only reaches the years 1677 to 2262.
//
// Arithmetic saturates instead of overflowing: adding or subtracting any
// duration stops at min() or max(), and the difference of two instants is
// clamped to the range of nanoseconds. Where an instant meets a 64-bit clock
// (to_sys_time, time_since_epoch) it is clamped to that clock's range.
//
//   Timestamp due = utc_now() + interval;          // at most 9999-12-31T23:59:59.999999999Z
//   auto age = utc_now() - marker.created_at;      // nanoseconds::max() for year 1
//   bool late = utc_now() >= due;
class Timestamp {
 public:
  using duration = std::chrono::nanoseconds;
  using clock = std::chrono::system_clock;

  // 1970-01-01T00:00:00Z.
  constexpr Timestamp() = default;
  // The instant `since_epoch` after 1970-01-01T00:00:00Z (before it when
  // negative), saturated to [min(), max()].
  template <class Rep, class Period>
    requires std::signed_integral<Rep>
  constexpr explicit Timestamp(std::chrono::duration<Rep, Period> since_epoch) : Timestamp(Timestamp{} + since_epoch) {}
  // A reading of the system clock, e.g. time_point_cast<nanoseconds>(system_clock::now()).
  template <class Duration>
    requires std::signed_integral<typename Duration::rep>
  constexpr Timestamp(std::chrono::sys_time<Duration> t)  // NOLINT(implicit): a clock reading is an instant
      : Timestamp(t.time_since_epoch()) {}

  // 0000-01-01T00:00:00Z and 9999-12-31T23:59:59.999999999Z.
  static constexpr Timestamp min() { return Timestamp(kMinSeconds, 0); }
  static constexpr Timestamp max() { return Timestamp(kMaxSeconds, kNanosPerSecond - 1); }

  // Whole seconds since the epoch, rounded toward the past, and the
  // nanoseconds past them (0 to 999999999).
  constexpr std::int64_t seconds_since_epoch() const { return seconds_; }
  constexpr std::uint32_t subsecond_nanos() const { return nanos_; }

  // The instant on the system clock, clamped to its range (years 1677 to 2262):
  // an earlier instant becomes the clock's first, a later one its last.
  constexpr std::chrono::sys_time<duration> to_sys_time() const {
    return std::chrono::sys_time<duration>(time_since_epoch());
  }
  // The same, where a system-clock time point is expected.
  constexpr operator std::chrono::sys_time<duration>() const { return to_sys_time(); }  // NOLINT(implicit)

  // Nanoseconds since the epoch, clamped to the range of nanoseconds.
  constexpr duration time_since_epoch() const { return duration(clamp_to_nanoseconds(total_nanos())); }

  template <class Rep, class Period>
    requires std::signed_integral<Rep>
  constexpr Timestamp& operator+=(std::chrono::duration<Rep, Period> d) {
    return *this = *this + d;
  }
  template <class Rep, class Period>
    requires std::signed_integral<Rep>
  constexpr Timestamp& operator-=(std::chrono::duration<Rep, Period> d) {
    return *this = *this - d;
  }

  friend constexpr bool operator==(const Timestamp&, const Timestamp&) = default;
  friend constexpr std::strong_ordering operator<=>(const Timestamp&, const Timestamp&) = default;

  template <class Rep, class Period>
    requires std::signed_integral<Rep>
  friend constexpr Timestamp operator+(Timestamp t, std::chrono::duration<Rep, Period> d) {
    return t.shifted(nanos_of(d));
  }
  template <class Rep, class Period>
    requires std::signed_integral<Rep>
  friend constexpr Timestamp operator+(std::chrono::duration<Rep, Period> d, Timestamp t) {
    return t + d;
  }
  template <class Rep, class Period>
    requires std::signed_integral<Rep>
  friend constexpr Timestamp operator-(Timestamp t, std::chrono::duration<Rep, Period> d) {
    return t.shifted(-nanos_of(d));
  }
  // How long from b to a; nanoseconds::max() or min() when that is more than
  // about 292 years.
  friend constexpr duration operator-(Timestamp a, Timestamp b) {
    return duration(clamp_to_nanoseconds(a.total_nanos() - b.total_nanos()));
  }

 private:
  static constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
  static constexpr std::int64_t kMinSeconds = -62'167'219'200;  // 0000-01-01T00:00:00Z
  static constexpr std::int64_t kMaxSeconds = 253'402'300'799;  // 9999-12-31T23:59:59Z
  // Wider than the whole range, so that clamped shifts cannot overflow.
  static constexpr __int128 kSpan = static_cast<__int128>(kMaxSeconds - kMinSeconds + 1) * kNanosPerSecond;

  constexpr Timestamp(std::int64_t seconds, std::uint32_t nanos) : seconds_(seconds), nanos_(nanos) {}

  constexpr __int128 total_nanos() const { return static_cast<__int128>(seconds_) * kNanosPerSecond + nanos_; }

  template <class Rep, class Period>
  static constexpr __int128 nanos_of(std::chrono::duration<Rep, Period> d) {
    __int128 n{};
    if (!runtime::nanoseconds_128(d, n)) return d.count() < 0 ? -kSpan : kSpan;
    return std::clamp(n, -kSpan, kSpan);
  }

  static constexpr std::int64_t clamp_to_nanoseconds(__int128 n) {
    return static_cast<std::int64_t>(std::clamp<__int128>(n, std::numeric_limits<std::int64_t>::min(),
                                                          std::numeric_limits<std::int64_t>::max()));
  }

  // This instant moved by `delta` nanoseconds (|delta| <= kSpan), saturated.
  constexpr Timestamp shifted(__int128 delta) const {
    const __int128 total = total_nanos() + delta;
    if (total <= min().total_nanos()) return min();
    if (total >= max().total_nanos()) return max();
    __int128 seconds = total / kNanosPerSecond;
    __int128 nanos = total % kNanosPerSecond;
    if (nanos < 0) {
      nanos += kNanosPerSecond;
      --seconds;
    }
    return Timestamp(static_cast<std::int64_t>(seconds), static_cast<std::uint32_t>(nanos));
  }

  std::int64_t seconds_ = 0;
  std::uint32_t nanos_ = 0;  // 0 to 999999999
};

namespace runtime {
// t + d, saturated: the form of runtime::add for timestamps.
template <class Rep, class Period>
  requires std::signed_integral<Rep>
constexpr Timestamp add(Timestamp t, std::chrono::duration<Rep, Period> d) {
  return t + d;
}
}  // namespace runtime

// The latest instant a timestamp holds, written and read back as
// "9999-12-31T23:59:59.999999999Z": the ceiling of saturating time arithmetic.
inline constexpr Timestamp kLatestStorableTimestamp = Timestamp::max();

// "2024-05-01T12:30:00Z", "2024-05-01T14:30:00.5+02:00", ...: date, "T" (or
// "t" or one space), time, an optional fraction (digits past the ninth are
// dropped) and "Z" or a numeric offset; the instant is returned in UTC. Any
// instant of the years 0000 to 9999 in UTC is read; one that an offset moves
// outside them is "input is out of range". On failure `error` (when given)
// receives a description.
std::optional<Timestamp> parse_rfc3339(std::string_view text, std::string* error = nullptr);

// UTC, "Z", and a fraction of 3, 6 or 9 digits only when the nanoseconds are
// not zero (the fewest that hold them exactly): "2024-05-01T12:30:00Z",
// "2024-05-01T12:30:00.500Z", "0001-01-01T00:00:00.000000001Z".
std::string format_rfc3339(Timestamp t);

// The display form of log fields and messages: the RFC 3339 text with a blank
// for the "T" and " UTC" for the "Z": "2025-03-04 09:15:40.104322 UTC".
std::string format_utc_display(Timestamp t);

// The current UTC time, nanosecond precision.
Timestamp utc_now();

}  // namespace zorvane
