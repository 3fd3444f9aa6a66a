#include "zorvane/utils/timestamp.h"

#include <gtest/gtest.h>

namespace zorvane {
namespace {

using std::chrono::nanoseconds;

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
                       "9999-12-31T23:59:59Z",  // past the nanosecond clock's range
                       "0001-01-01T00:00:00Z"};
  for (const char* text : bad) EXPECT_FALSE(parse_rfc3339(text).has_value()) << text;
}

TEST(Rfc3339, LatestStorableInstantIsWrittenAndReadBack) {
  const std::string text = format_rfc3339(kLatestStorableTimestamp);
  EXPECT_EQ(text, "2262-04-11T23:47:15.999999999Z");
  EXPECT_EQ(parse_rfc3339(text), kLatestStorableTimestamp);
  EXPECT_FALSE(parse_rfc3339(format_rfc3339(kLatestStorableTimestamp + nanoseconds(1))).has_value());
}

TEST(UtcDisplay, DateBlankTimeFractionOnlyWhenNotZeroAndUtc) {
  EXPECT_EQ(format_utc_display(*parse_rfc3339("2025-03-04T09:15:40Z")), "2025-03-04 09:15:40 UTC");
  EXPECT_EQ(format_utc_display(*parse_rfc3339("2025-03-04T09:15:40.104322Z")), "2025-03-04 09:15:40.104322 UTC");
}

}  // namespace
}  // namespace zorvane
