/*
 * Looks up members of JSON values and turns values into a truth value, plain text or escaped text.
 * The appending functions write to the caller's string, so output can grow in one buffer, and
 * to_text() wraps them for a new string. Truth and text test for a missing value before reading
 * its JSON; it counts as false and adds no text.
 */
#include "zorvane/manifest/template/value.h"

#include <charconv>
#include <cmath>

namespace zorvane::templating {

namespace {

// An array index is plain decimal digits; anything else names no element.
bool parse_index(std::string_view key, size_t& index) {
  if (key.empty()) return false;
  for (char c : key) {
    if (c < '0' || c > '9') return false;
  }
  // Leading zeros are accepted, so "007" is 7. A number too large for size_t makes from_chars()
  // fail.
  auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), index);
  return ec == std::errc() && end == key.data() + key.size();
}

void append_number(std::string& out, const Json& json) {
  // Asked first, because is_number_integer() is true for unsigned numbers too. Read as int64_t,
  // 18446744073709551615 would come out as -1.
  if (json.is_number_unsigned()) {
    out += std::to_string(json.get<uint64_t>());
  } else if (json.is_number_integer()) {
    out += std::to_string(json.get<int64_t>());
  } else {
    const double d = json.get<double>();
    // An integral double reads as an integer ("1", never "1.0"); the rest in
    // the shortest form that reads back to the same double.
    if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 1e15) {
      // The bound of 1e15 keeps this cast within the range of int64_t.
      out += std::to_string(static_cast<int64_t>(d));
    } else {
      out += json.dump();
    }
  }
}

void append_json_text(std::string& out, const Json& json) {
  switch (json.type()) {
    case Json::value_t::string:
      out += json.get_ref<const std::string&>();
      break;
    case Json::value_t::boolean:
      out += json.get<bool>() ? "true" : "false";
      break;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      append_number(out, json);
      break;
    case Json::value_t::array: {
      bool first = true;
      // Nested arrays flatten and null adds nothing but keeps its comma: [1,[2,3],null] becomes
      // "1,2,3,".
      for (const auto& element : json) {
        if (!first) out += ',';
        first = false;
        append_json_text(out, element);
      }
      break;
    }
    case Json::value_t::object:
      out += "[object Object]";
      break;
    default:  // null, discarded, binary
      break;
  }
}

}  // namespace

Value Value::member(std::string_view key) const {
  const Json& self = get();
  const Json* found = nullptr;
  if (self.is_object()) {
    auto it = self.find(key);
    if (it != self.end()) found = &*it;
  } else if (self.is_array()) {
    size_t index = 0;
    if (parse_index(key, index) && index < self.size()) found = &self[index];
  }
  if (found == nullptr) return Value();
  // `found` points into this value's JSON, so a mere reference into an owned value could outlive
  // it. The member therefore takes over the kind of its source.
  return is_owned() ? Value::owned(*found) : Value::ref(*found);
}

// An empty array is false, while an empty object and the text "0" are true.
bool is_truthy(const Value& value) {
  if (value.missing()) return false;
  const Json& json = value.get();
  switch (json.type()) {
    case Json::value_t::null:
      return false;
    case Json::value_t::boolean:
      return json.get<bool>();
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return json.get<double>() != 0.0;
    case Json::value_t::string:
      return !json.get_ref<const std::string&>().empty();
    case Json::value_t::array:
      return !json.empty();
    default:
      return true;
  }
}

void append_text(std::string& out, const Value& value) {
  if (!value.missing()) append_json_text(out, value.get());
}

std::string to_text(const Value& value) {
  std::string out;
  append_text(out, value);
  return out;
}

// Copies unchanged characters in runs that begin at `start`. For "a<b", i = 1 appends "a" and
// "&lt;" and sets start to 2, and the last line adds "b". Text that is already escaped is escaped
// again, as "&" is replaced too.
void append_escaped(std::string& out, std::string_view text) {
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    std::string_view entity;
    switch (text[i]) {
      case '&': entity = "&amp;"; break;
      case '<': entity = "&lt;"; break;
      case '>': entity = "&gt;"; break;
      case '"': entity = "&quot;"; break;
      case '\'': entity = "&#x27;"; break;
      case '`': entity = "&#x60;"; break;
      case '=': entity = "&#x3D;"; break;
      // Continues the for loop, so the character stays in the pending run.
      default: continue;
    }
    out.append(text.substr(start, i - start)).append(entity);
    start = i + 1;
  }
  out.append(text.substr(start));
}

}  // namespace zorvane::templating
