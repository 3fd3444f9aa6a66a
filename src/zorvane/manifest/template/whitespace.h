// Whitespace handling of a lexed template: "~" strips every white-space
// character on its side up to the next tag or text, and a block, else,
// comment, decorator or partial tag standing alone on its line takes that
// line with it (its indentation and its line break), so that templates laid
// out one tag per line render without blank lines.
#pragma once

#include <vector>

#include "zorvane/manifest/template/lexer.h"

namespace zorvane::templating {

void control_whitespace(std::vector<Token>& tokens);

}  // namespace zorvane::templating
