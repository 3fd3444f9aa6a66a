/*
 * Checks duration parsing and formatting against tables of texts and nanosecond counts. Parsing is
 * covered for accepted texts, for refused ones and for failures wrapped with a context; formatting
 * is covered on its own, including a negative value that the parser would not read back.
 */
#include "zorvane/utils/duration.h"

#include <gtest/gtest.h>

#include <limits>

namespace zorvane {
namespace {

using std::chrono::nanoseconds;
constexpr std::int64_t kS = 1000000000;

TEST(ParseDuration, ReadsSummedTermsFractionsAndLongUnits) {
  struct Case {
    const char* text;
    std::int64_t nanos;
  };
  // The saturating rows take different paths: in the first the digits alone pass the maximum,
  // while 300 years does so only once multiplied by its unit, at about 9.47e18 ns.
  const Case cases[] = {
      {"0", 0},
      {"0s", 0},
      {"5s", 5 * kS},
      {"15s", 15 * kS},
      {"5m", 300 * kS},
      {"1h 30m", 5400 * kS},
      {"1h30m", 5400 * kS},
      {"2 days", 2 * 86400 * kS},
      {"1.5s", 1500000000},
      {".5s", 500000000},
      {"200ms", 200000000},
      {"3us", 3000},
      {"3\xC2\xB5s", 3000},
      {"7ns", 7},
      {"1.0000000019s", kS + 1},  // digits past nanoseconds dropped
      {"2secs 3mins", 182 * kS},
      {"1week", 604800 * kS},
      {"1M", 2630016 * kS},
      {"1y", 31557600 * kS},
      {"  10s  ", 10 * kS},
      {"99999999999999999999999999h", std::numeric_limits<std::int64_t>::max()},  // saturates
      {"300y 300y", std::numeric_limits<std::int64_t>::max()},
  };
  for (const Case& c : cases) {
    std::string why;
    auto d = parse_duration(c.text, &why);
    ASSERT_TRUE(d.has_value()) << c.text << ": " << why;
    EXPECT_EQ(d->count(), c.nanos) << c.text;
  }
}

TEST(ParseDuration, RefusesTextsWithoutNumberOrUnit) {
  // "0 0" is refused although "0" is not: a bare zero counts only when nothing but white space
  // follows. "1..5s" fails at its second dot, where a unit should stand.
  const char* bad[] = {"", "   ", "abc", "5", "1.5", "5x", "s", "5s x", "-5s", "5s,3m", "1..5s", "0 0"};
  for (const char* text : bad) {
    std::string why;
    EXPECT_FALSE(parse_duration(text, &why).has_value()) << text;
    // Every refusal must explain itself, since callers pass this text on.
    EXPECT_FALSE(why.empty()) << text;
  }
}

TEST(ParseDuration, WrapsFailuresWithContext) {
  auto r = parse_duration_with_context("abc", "Invalid restart delay configuration 'abc'");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::Config);
  // The prefix ends where the parser's own description begins.
  EXPECT_EQ(r.error().to_string().rfind("Configuration error: Invalid restart delay configuration 'abc': ", 0), 0u);
  EXPECT_EQ(parse_duration_with_context("3s", "x").value(), nanoseconds(3 * kS));
}

TEST(FormatDuration, UsesTheLargestUnitWithoutTrailingZeros) {
  struct Case {
    std::int64_t nanos;
    const char* text;
  };
  // 300 seconds stays "300s", because no unit above the second is ever written.
  const Case cases[] = {
      {0, "0ns"},           {5 * kS, "5s"},          {1500000000, "1.5s"},     {200000000, "200ms"},
      {3 * kS, "3s"},       {300 * kS, "300s"},      {1, "1ns"},               {999, "999ns"},
      {1000, "1\xC2\xB5s"}, {1500, "1.5\xC2\xB5s"},  {kS + 1, "1.000000001s"}, {1234567, "1.234567ms"},
      {-2 * kS, "-2s"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_duration(nanoseconds(c.nanos)), c.text) << c.nanos;
}

}  // namespace
}  // namespace zorvane
