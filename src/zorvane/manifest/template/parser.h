// Builds the program of a template from its tokens and checks its structure:
// every block closed by its own name, {{else}} only inside a block, inline
// partials named by a text.
#pragma once

#include <string_view>

#include "zorvane/manifest/template/ast.h"
#include "zorvane/result.h"

namespace zorvane::templating {

Result<Program> parse(std::string_view source);

}  // namespace zorvane::templating
