// Writing JSON: records build nlohmann::ordered_json values (keys in the
// order written) and turn them into text here.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace zorvane {

using OrderedJson = nlohmann::ordered_json;

// No spaces, no line breaks; invalid UTF-8 in a text becomes U+FFFD instead of
// failing. Both writers give a number's exponent without "+" and without
// leading zeros (1e-7, 3.4e38).
std::string to_compact_json(const OrderedJson& value);
// Indented by `indent` spaces per level.
std::string to_pretty_json(const OrderedJson& value, int indent = 2);

// A float written in its shortest decimal form that reads back as the same
// f32 value (1 as 1.0, 0.1 as 0.1, 123456789 as 123456790.0, 1e-7 as 1e-7);
// a value that is not finite as null.
OrderedJson json_f32(float value);

}  // namespace zorvane
