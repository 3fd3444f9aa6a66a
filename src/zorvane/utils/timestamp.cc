#include "zorvane/utils/timestamp.h"

#include <fmt/format.h>

#include <cstdint>

namespace zorvane {
namespace {

using namespace std::chrono;

struct Cursor {
  std::string_view s;
  std::size_t i = 0;

  bool digits(std::size_t n, int& out) {
    if (i + n > s.size()) return false;
    int v = 0;
    for (std::size_t k = 0; k < n; ++k) {
      const char c = s[i + k];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    i += n;
    out = v;
    return true;
  }
  bool take(char c) {
    if (i < s.size() && s[i] == c) {
      ++i;
      return true;
    }
    return false;
  }
  bool take_any(std::string_view set) {
    if (i < s.size() && set.find(s[i]) != std::string_view::npos) {
      ++i;
      return true;
    }
    return false;
  }
};

bool fail(std::string* error, std::string_view why) {
  if (error) *error = std::string(why);
  return false;
}

}  // namespace

std::optional<Timestamp> parse_rfc3339(std::string_view text, std::string* error) {
  Cursor c{text};
  int year, month, day, hour, minute, second;
  if (!c.digits(4, year) || !c.take('-') || !c.digits(2, month) || !c.take('-') || !c.digits(2, day)) {
    fail(error, "premature end of input or invalid date");
    return std::nullopt;
  }
  if (!c.take_any("Tt ")) {
    fail(error, "expected 'T' between date and time");
    return std::nullopt;
  }
  if (!c.digits(2, hour) || !c.take(':') || !c.digits(2, minute) || !c.take(':') || !c.digits(2, second)) {
    fail(error, "premature end of input or invalid time");
    return std::nullopt;
  }
  std::int64_t nanos = 0;
  if (c.take('.')) {
    std::size_t count = 0;
    while (c.i < text.size() && text[c.i] >= '0' && text[c.i] <= '9') {
      if (count < 9) nanos = nanos * 10 + (text[c.i] - '0');
      ++count;
      ++c.i;
    }
    if (count == 0) {
      fail(error, "expected digits after '.'");
      return std::nullopt;
    }
    for (std::size_t k = count; k < 9; ++k) nanos *= 10;
  }
  int offset_minutes = 0;
  if (!c.take_any("Zz")) {
    const bool plus = c.i < text.size() && text[c.i] == '+';
    int oh, om;
    if (!c.take_any("+-") || !c.digits(2, oh) || !c.take(':') || !c.digits(2, om) || oh > 23 || om > 59) {
      fail(error, "invalid or missing UTC offset");
      return std::nullopt;
    }
    offset_minutes = (plus ? 1 : -1) * (oh * 60 + om);
  }
  if (c.i != text.size()) {
    fail(error, "trailing input");
    return std::nullopt;
  }
  const year_month_day ymd{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                           std::chrono::day{static_cast<unsigned>(day)}};
  if (!ymd.ok()) {
    fail(error, "input is out of range");
    return std::nullopt;
  }
  // 60 is the leap second; it is taken as the first instant of the next minute.
  if (hour > 23 || minute > 59 || second > 60) {
    fail(error, "input is out of range");
    return std::nullopt;
  }
  // The offset can carry a date of year 0000 or 9999 past the years a
  // four-digit text holds; such an instant could not be written back.
  const std::int64_t secs = static_cast<std::int64_t>(sys_days{ymd}.time_since_epoch().count()) * 86400 +
                            hour * 3600 + minute * 60 + second - std::int64_t{offset_minutes} * 60;
  if (secs < Timestamp::min().seconds_since_epoch() || secs > Timestamp::max().seconds_since_epoch()) {
    fail(error, "input is out of range");
    return std::nullopt;
  }
  return Timestamp{seconds{secs}} + nanoseconds{nanos};
}

std::string format_rfc3339(Timestamp t) {
  const std::int64_t secs = t.seconds_since_epoch();
  const std::int64_t day_number = secs >= 0 ? secs / 86400 : -((-secs + 86399) / 86400);
  const std::int64_t of_day = secs - day_number * 86400;
  const year_month_day ymd{sys_days{std::chrono::days{day_number}}};
  const std::uint32_t ns = t.subsecond_nanos();
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), of_day / 3600,
                                of_day / 60 % 60, of_day % 60);
  if (ns != 0) {
    if (ns % 1000000 == 0) {
      out += fmt::format(".{:03}", ns / 1000000);
    } else if (ns % 1000 == 0) {
      out += fmt::format(".{:06}", ns / 1000);
    } else {
      out += fmt::format(".{:09}", ns);
    }
  }
  out += 'Z';
  return out;
}

std::string format_utc_display(Timestamp t) {
  std::string text = format_rfc3339(t);
  if (const auto at = text.find('T'); at != std::string::npos) text[at] = ' ';
  text.replace(text.size() - 1, 1, " UTC");
  return text;
}

Timestamp utc_now() { return time_point_cast<nanoseconds>(system_clock::now()); }

}  // namespace zorvane
