// JSON text into the document tree, every object member kept in document
// order (duplicates included), nesting limited to doc::kMaxDepth.
#pragma once

#include <string>
#include <string_view>

#include "zorvane/utils/document.h"

namespace zorvane::doc {

// The error of the JSON parser's syntax failure, from its exception's text:
// its message, and the message without the part that quotes the text.
ReadError json_syntax_error(std::string what);

// Exactly one JSON value with nothing but white space around it. The text may
// be any bytes; strings must be valid UTF-8.
Parsed<Node> parse_json(std::string_view text);

}  // namespace zorvane::doc

namespace zorvane::doc {

// The first JSON value of the text; what follows it is not examined. White
// space before it is allowed; an empty text or one that ends inside the value
// is an error.
Parsed<Node> parse_first_json(std::string_view text);

}  // namespace zorvane::doc
