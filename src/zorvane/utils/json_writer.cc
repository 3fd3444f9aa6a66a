#include "zorvane/utils/json_writer.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace zorvane {

std::string to_compact_json(const OrderedJson& value) {
  return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

std::string to_pretty_json(const OrderedJson& value, int indent) {
  return value.dump(indent, ' ', false, OrderedJson::error_handler_t::replace);
}

OrderedJson json_f32(float value) {
  if (!std::isfinite(value)) return nullptr;
  // The shortest text for the f32, read back as a double: the writer then
  // prints that double's own shortest form, which is the same digits.
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  if (ec != std::errc()) return static_cast<double>(value);
  double d = 0;
  std::from_chars(buf, end, d);
  return d;
}

}  // namespace zorvane
