// Renders a parsed program over a JSON context. Paths read the current
// context (blocks such as each and with push a new one, ../ reaches the ones
// below), names the context lacks render as nothing, and every double-brace
// output is HTML-escaped.
#pragma once

#include <string>

#include "zorvane/manifest/template/ast.h"
#include "zorvane/result.h"

namespace zorvane::templating {

// Appends the rendering to `out`; on failure `out` holds a partial rendering.
Result<void> evaluate(const Program& program, const Json& context, std::string& out);

}  // namespace zorvane::templating
