#include "zorvane/utils/timestamp.h"

#include <gtest/gtest.h>

namespace zorvane {
namespace {

TEST(Rfc3339, ReadsAnyOffsetAsUtcAndWritesTheFewestExactDigits) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"2024-05-01T12:30:00Z", "2024-05-01T12:30:00Z"},
      {"2024-05-01t12:30:00z", "2024-05-01T12:30:00Z"},
      {"2024-05-01 12:30:00Z", "2024-05-01T12:30:00Z"},
      {"2024-05-01T14:30:00+02:00", "2024-05-01T12:30:00Z"},
      {"2024-05-01T00:30:00-01:30", "2024-05-01T02:00:00Z"},
      {"2024-03-01T00:30:00+01:00", "2024-02-29T23:30:00Z"},
      {"2024-05-01T12:30:00.5Z", "2024-05-01T12:30:00.500Z"},
      {"2024-05-01T12:30:00.000Z", "2024-05-01T12:30:00Z"},
      {"2024-05-01T12:30:00.123456Z", "2024-05-01T12:30:00.123456Z"},
      {"2024-05-01T12:30:00.1234567Z", "2024-05-01T12:30:00.123456700Z"},
      {"2024-05-01T12:30:00.000000001Z", "2024-05-01T12:30:00.000000001Z"},
      {"2024-05-01T12:30:00.0000000019Z", "2024-05-01T12:30:00.000000001Z"},
      {"1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z"},
      {"1969-12-31T23:59:59.25Z", "1969-12-31T23:59:59.250Z"},
      {"2262-04-11T23:47:15.999999999Z", "2262-04-11T23:47:15.999999999Z"},
      // Past the years a 64-bit nanosecond clock reaches, to the first and
      // last instants four digits hold.
      {"2262-04-11T23:47:16Z", "2262-04-11T23:47:16Z"},
      {"1677-09-21T00:12:45Z", "1677-09-21T00:12:45Z"},
      {"1677-09-21T00:12:44.999999999Z", "1677-09-21T00:12:44.999999999Z"},
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
      {"0000-01-01T00:00:00Z", "0000-01-01T00:00:00Z"},
      {"0000-01-01T00:00:00.1Z", "0000-01-01T00:00:00.100Z"},
      {"0000-02-29T12:00:00Z", "0000-02-29T12:00:00Z"},  // year 0 is a leap year
      {"0000-03-01T00:30:00+01:00", "0000-02-29T23:30:00Z"},
      {"0001-01-01T01:00:00+01:00", "0001-01-01T00:00:00Z"},
      {"0001-01-01T00:00:00.000001Z", "0001-01-01T00:00:00.000001Z"},
      {"1000-06-15T08:00:00.000000001-04:00", "1000-06-15T12:00:00.000000001Z"},
      {"9999-12-31T22:59:59.5-01:00", "9999-12-31T23:59:59.500Z"},
      {"9999-12-31T23:59:59.999999999Z", "9999-12-31T23:59:59.999999999Z"},
  };
  for (const Case& c : cases) {
    std::string why;
    auto t = parse_rfc3339(c.in, &why);
    ASSERT_TRUE(t.has_value()) << c.in << ": " << why;
    EXPECT_EQ(format_rfc3339(*t), c.out) << c.in;
  }
}

TEST(Rfc3339, RefusesMalformedAndOutOfRangeTexts) {
  const char* bad[] = {"",
                       "2024-05-01",
                       "2024-05-01T12:30Z",
                       "2024-05-01T12:30:00",
                       "2024-05-01T12:30:00+0200",
                       "2024-02-30T00:00:00Z",
                       "2024-13-01T00:00:00Z",
                       "2024-05-01T24:00:00Z",
                       "2024-05-01T12:30:00.Z",
                       "2024-05-01T12:30:00Zjunk",
                       "10000-01-01T00:00:00Z",
                       "-0001-01-01T00:00:00Z",
                       // The offset carries the instant outside the years 0000 to 9999.
                       "0000-01-01T00:00:00+00:01",
                       "9999-12-31T23:59:59-00:01",
                       "9999-12-31T23:59:60Z"};
  for (const char* text : bad) EXPECT_FALSE(parse_rfc3339(text).has_value()) << text;
}

TEST(Rfc3339, OutOfRangeTextsSayWhy) {
  for (const char* text : {"0000-01-01T00:00:00+00:01", "9999-12-31T23:59:60Z", "2024-02-30T00:00:00Z"}) {
    std::string why;
    EXPECT_FALSE(parse_rfc3339(text, &why).has_value()) << text;
    EXPECT_EQ(why, "input is out of range") << text;
  }
}

TEST(Rfc3339, FirstAndLatestStorableInstantsAreWrittenAndReadBack) {
  EXPECT_EQ(format_rfc3339(Timestamp::min()), "0000-01-01T00:00:00Z");
  EXPECT_EQ(parse_rfc3339("0000-01-01T00:00:00Z"), Timestamp::min());
  EXPECT_EQ(format_rfc3339(kLatestStorableTimestamp), "9999-12-31T23:59:59.999999999Z");
  EXPECT_EQ(parse_rfc3339("9999-12-31T23:59:59.999999999Z"), kLatestStorableTimestamp);
  EXPECT_EQ(kLatestStorableTimestamp, Timestamp::max());
}

TEST(TimestampArithmetic, SaturatesAtTheFirstAndLastInstants) {
  using namespace std::chrono;
  using years500k = duration<std::int64_t, std::ratio<31556952LL * 500000>>;
  const Timestamp year1 = *parse_rfc3339("0001-01-01T00:00:00Z");
  const Timestamp recent = *parse_rfc3339("2025-03-04T09:15:40Z");
  struct Case {
    const char* what;
    Timestamp got;
    const char* want;
  };
  const Case cases[] = {
      {"last + 1ns", Timestamp::max() + nanoseconds(1), "9999-12-31T23:59:59.999999999Z"},
      {"first - 1ns", Timestamp::min() - nanoseconds(1), "0000-01-01T00:00:00Z"},
      {"recent + 500000 years", recent + years500k(1), "9999-12-31T23:59:59.999999999Z"},
      {"recent - 500000 years", recent - years500k(1), "0000-01-01T00:00:00Z"},
      {"recent + hours::max()", recent + hours::max(), "9999-12-31T23:59:59.999999999Z"},
      {"recent + hours::min()", recent + hours::min(), "0000-01-01T00:00:00Z"},
      {"recent - hours::min()", recent - hours::min(), "9999-12-31T23:59:59.999999999Z"},
      {"recent + nanoseconds::max()", recent + nanoseconds::max(), "2317-06-14T09:02:56.854775807Z"},
      {"year 1 + 1 day", year1 + days(1), "0001-01-02T00:00:00Z"},
      {"year 1 - 1ns", year1 - nanoseconds(1), "0000-12-31T23:59:59.999999999Z"},
      {"before the epoch + 500ms", *parse_rfc3339("1969-12-31T23:59:59.75Z") + milliseconds(500),
       "1970-01-01T00:00:00.250Z"},
      {"epoch - 1ns", Timestamp{} - nanoseconds(1), "1969-12-31T23:59:59.999999999Z"},
      {"from seconds::max()", Timestamp{seconds::max()}, "9999-12-31T23:59:59.999999999Z"},
      {"from a system clock reading", Timestamp{sys_days{2025y / March / 4} + 9h}, "2025-03-04T09:00:00Z"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_rfc3339(c.got), c.want) << c.what;
}

TEST(TimestampArithmetic, DifferencesAndClockReadingsClampToTheirRange) {
  using namespace std::chrono;
  const Timestamp year1 = *parse_rfc3339("0001-01-01T00:00:00Z");
  const Timestamp now = utc_now();
  EXPECT_EQ(now - year1, nanoseconds::max());
  EXPECT_EQ(year1 - now, nanoseconds::min());
  EXPECT_EQ(Timestamp::max() - now, nanoseconds::max());
  EXPECT_EQ((now + 90s) - now, 90s);
  EXPECT_EQ(year1.to_sys_time(), sys_time<nanoseconds>::min());
  EXPECT_EQ(Timestamp::max().to_sys_time(), sys_time<nanoseconds>::max());
  EXPECT_EQ(Timestamp{now.to_sys_time()}, now);
  // A deadline on the steady clock taken from a far-off instant saturates too.
  const auto steady = steady_clock::now();
  EXPECT_EQ(runtime::add(steady, Timestamp::max() - now), steady_clock::time_point::max());
  EXPECT_LT(runtime::add(steady, year1 - now), steady);
}

TEST(TimestampArithmetic, OrdersInstantsAcrossTheWholeRange) {
  const char* ascending[] = {"0000-01-01T00:00:00Z",           "0001-01-01T00:00:00Z",
                             "1677-09-21T00:12:44.999999999Z", "1969-12-31T23:59:59.999999999Z",
                             "1970-01-01T00:00:00Z",           "1970-01-01T00:00:00.000000001Z",
                             "2262-04-11T23:47:16Z",           "9999-12-31T23:59:59.999999999Z"};
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
    const Timestamp a = *parse_rfc3339(ascending[i]);
    const Timestamp b = *parse_rfc3339(ascending[i + 1]);
    EXPECT_LT(a, b) << ascending[i] << " < " << ascending[i + 1];
    EXPECT_GT(b - a, std::chrono::nanoseconds(0)) << ascending[i];
  }
}

TEST(UtcDisplay, DateBlankTimeFractionOnlyWhenNotZeroAndUtc) {
  EXPECT_EQ(format_utc_display(*parse_rfc3339("2025-03-04T09:15:40Z")), "2025-03-04 09:15:40 UTC");
  EXPECT_EQ(format_utc_display(*parse_rfc3339("2025-03-04T09:15:40.104322Z")), "2025-03-04 09:15:40.104322 UTC");
}

}  // namespace
}  // namespace zorvane
