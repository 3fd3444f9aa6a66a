// Decoding of downloaded text by the character set its Content-Type names,
// as the WHATWG Encoding Standard decodes: a byte-order mark wins over the
// label and is removed, an unknown label means UTF-8, malformed bytes become
// U+FFFD. Decoding never fails.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zorvane {

// The "charset" parameter of a Content-Type value, unquoted; nothing when the
// value is not visible ASCII, does not parse as a media type or has no such
// parameter.
std::optional<std::string> charset_of_content_type(std::string_view content_type);

// The bytes decoded to UTF-8 with the encoding the label names (ASCII
// white space around it and letter case ignored).
std::string decode_text(std::string_view bytes, std::string_view label);

}  // namespace zorvane
