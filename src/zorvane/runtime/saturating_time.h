// Time arithmetic that saturates instead of overflowing. Durations read from
// manifests can be absurd ("500000y"); adding one to a clock reading must give
// "the far future", not undefined behaviour.
//
//   auto deadline = runtime::add(std::chrono::steady_clock::now(), timeout);
//   auto hang_limit = runtime::mul(interval, 3);
//
// Works for any clock (steady, system) and any duration representation that is
// a signed integer.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <limits>
#include <type_traits>

namespace zorvane::runtime {

namespace detail {

constexpr __int128 gcd128(__int128 a, __int128 b) {
  while (b != 0) {
    const __int128 t = a % b;
    a = b;
    b = t;
  }
  return a;
}

// d expressed in units of ToPeriod, truncated toward zero, in 128 bits; false
// when even that overflows (the value is then beyond any 64-bit range, with
// the sign of d).
template <class ToPeriod, class Rep, class Period>
constexpr bool scale128(std::chrono::duration<Rep, Period> d, __int128& out) {
  constexpr __int128 kNum0 = static_cast<__int128>(Period::num) * ToPeriod::den;
  constexpr __int128 kDen0 = static_cast<__int128>(Period::den) * ToPeriod::num;
  constexpr __int128 kGcd = gcd128(kNum0, kDen0);
  if (__builtin_mul_overflow(static_cast<__int128>(d.count()), kNum0 / kGcd, &out)) return false;
  out /= kDen0 / kGcd;
  return true;
}

template <class Rep>
constexpr Rep clamp128(__int128 v) {
  if (v > std::numeric_limits<Rep>::max()) return std::numeric_limits<Rep>::max();
  if (v < std::numeric_limits<Rep>::min()) return std::numeric_limits<Rep>::min();
  return static_cast<Rep>(v);
}

}  // namespace detail

// `d` converted to `To`, truncated toward zero like duration_cast, clamped to
// To's range instead of overflowing. The conversion is computed in 128 bits,
// so even units whose ratio std::ratio cannot represent work.
template <class To, class Rep, class Period>
  requires std::signed_integral<Rep> && std::signed_integral<typename To::rep>
constexpr To saturating_cast(std::chrono::duration<Rep, Period> d) {
  using ToRep = typename To::rep;
  __int128 scaled{};
  if (!detail::scale128<typename To::period>(d, scaled)) {
    return To(d.count() < 0 ? std::numeric_limits<ToRep>::min() : std::numeric_limits<ToRep>::max());
  }
  return To(detail::clamp128<ToRep>(scaled));
}

// `d` as a count of nanoseconds in 128 bits, truncated toward zero; false
// when even 128 bits cannot hold it (the count is then beyond every clock's
// range, with the sign of d). For time types wider than a 64-bit count.
template <class Rep, class Period>
  requires std::signed_integral<Rep>
constexpr bool nanoseconds_128(std::chrono::duration<Rep, Period> d, __int128& out) {
  return detail::scale128<std::nano>(d, out);
}

// tp + d, clamped to the time point's range.
template <class Clock, class Dur, class Rep, class Period>
  requires std::signed_integral<Rep> && std::signed_integral<typename Dur::rep>
constexpr std::chrono::time_point<Clock, Dur> add(std::chrono::time_point<Clock, Dur> tp,
                                                  std::chrono::duration<Rep, Period> d) {
  using TpRep = typename Dur::rep;
  __int128 delta{};
  if (!detail::scale128<typename Dur::period>(d, delta)) {
    return std::chrono::time_point<Clock, Dur>(
        Dur(d.count() < 0 ? std::numeric_limits<TpRep>::min() : std::numeric_limits<TpRep>::max()));
  }
  __int128 sum{};
  if (__builtin_add_overflow(static_cast<__int128>(tp.time_since_epoch().count()), delta, &sum)) {
    return std::chrono::time_point<Clock, Dur>(
        Dur(delta < 0 ? std::numeric_limits<TpRep>::min() : std::numeric_limits<TpRep>::max()));
  }
  return std::chrono::time_point<Clock, Dur>(Dur(detail::clamp128<TpRep>(sum)));
}

// d × factor, clamped to the duration's range.
template <class Rep, class Period, std::integral Factor>
constexpr std::chrono::duration<Rep, Period> mul(std::chrono::duration<Rep, Period> d, Factor factor) {
  Rep out{};
  if (__builtin_mul_overflow(d.count(), factor, &out)) {
    bool negative = d.count() < 0;
    if constexpr (std::is_signed_v<Factor>) negative = negative != (factor < 0);
    return std::chrono::duration<Rep, Period>(negative ? std::numeric_limits<Rep>::min()
                                                       : std::numeric_limits<Rep>::max());
  }
  return std::chrono::duration<Rep, Period>(out);
}

}  // namespace zorvane::runtime
