#include "zorvane/utils/json_writer.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace zorvane {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool in_number(char c) { return is_digit(c) || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E'; }

// A finite double in the shortest text that reads back as it. Plain notation
// while the decimal point falls within the first 15 places (a whole number
// ending in ".0"), down to 0.0001; past that the exponent form, whose exponent
// has no "+" and no leading zeros.
void append_shortest(std::string& out, double value) {
  char buf[40];
  const auto written = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view text(buf, written.ptr - buf);  // [-]d[.ddd]e(+|-)dd
  if (text.front() == '-') {
    out += '-';
    text.remove_prefix(1);
  }
  const size_t e = text.find('e');
  std::string digits(1, text.front());
  if (e > 1) digits.append(text.substr(2, e - 2));
  int exponent = 0;
  std::from_chars(text.data() + e + 2, text.data() + text.size(), exponent);
  if (text[e + 1] == '-') exponent = -exponent;

  constexpr int kMaxPlain = 15;
  constexpr int kMinPlain = -4;
  const int k = static_cast<int>(digits.size());
  const int n = exponent + 1;  // where the decimal point falls in `digits`
  if (k <= n && n <= kMaxPlain) {
    out.append(digits).append(static_cast<size_t>(n - k), '0').append(".0");
  } else if (0 < n && n <= kMaxPlain) {
    out.append(digits, 0, static_cast<size_t>(n)).append(".").append(digits, static_cast<size_t>(n));
  } else if (kMinPlain < n && n <= 0) {
    out.append("0.").append(static_cast<size_t>(-n), '0').append(digits);
  } else {
    out += digits.front();
    if (k > 1) out.append(".").append(digits, 1);
    out.append("e").append(std::to_string(n - 1));
  }
}

// The position after the text whose opening quote is at `open`: the next
// quote not escaped by an odd run of backslashes.
size_t skip_text(std::string_view text, size_t open) {
  for (size_t from = open + 1; from < text.size();) {
    const void* found = std::memchr(text.data() + from, '"', text.size() - from);
    if (found == nullptr) break;
    const size_t quote = static_cast<size_t>(static_cast<const char*>(found) - text.data());
    size_t slashes = 0;
    while (quote - slashes > open + 1 && text[quote - slashes - 1] == '\\') ++slashes;
    if (slashes % 2 == 0) return quote + 1;
    from = quote + 1;
  }
  return text.size();
}

// The library's own float texts are not always the shortest (2.4154038e-35
// may come out as 2.4154038000000003e-35) and carry exponents as "e+20" or
// "e-07"; every float number of a written document is put in the form of
// append_shortest. Integers and texts stay as written.
std::string with_shortest_floats(std::string text) {
  std::string out;
  size_t copied = 0;
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"') {
      i = skip_text(text, i);
      continue;
    }
    if (c != '-' && !is_digit(c)) {
      ++i;
      continue;
    }
    const size_t start = i;
    bool is_float = false;
    for (; i < text.size() && in_number(text[i]); ++i) {
      if (!is_digit(text[i]) && text[i] != '-') is_float = true;
    }
    if (!is_float) continue;
    if (out.empty()) out.reserve(text.size() + text.size() / 8);
    double value = 0;
    const auto parsed = std::from_chars(text.data() + start, text.data() + i, value);
    if (parsed.ec != std::errc() || parsed.ptr != text.data() + i) continue;
    out.append(text, copied, start - copied);
    append_shortest(out, value);
    copied = i;
  }
  if (copied == 0) return text;
  out.append(text, copied);
  return out;
}

}  // namespace

std::string to_compact_json(const OrderedJson& value) {
  return with_shortest_floats(value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace));
}

std::string to_pretty_json(const OrderedJson& value, int indent) {
  return with_shortest_floats(value.dump(indent, ' ', false, OrderedJson::error_handler_t::replace));
}

OrderedJson json_f32(float value) {
  if (!std::isfinite(value)) return nullptr;
  // The shortest digits that read back as this f32, read as a double: the
  // writer then prints that double's own shortest form, which has the same
  // digits. The scientific form is asked for because the plain one may spell
  // a large whole number with all its exact digits (123456792 instead of
  // 123456790, which reads back to the same f32).
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  if (ec != std::errc()) return static_cast<double>(value);
  double d = 0;
  std::from_chars(buf, end, d);
  return d;
}

}  // namespace zorvane
