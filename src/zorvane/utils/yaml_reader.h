// YAML text into the document tree through libyaml's event parser.
//
// Exactly one document is accepted. Plain scalars are resolved with the
// YAML 1.2 core schema (null, booleans, integers, floats, else strings);
// quoted and block scalars are strings; explicit core tags are honoured.
// Every scalar keeps its raw text, style and tag. Aliases are replaced by a
// copy of the node they name, within a budget so that a small document cannot
// expand into a huge tree. Nesting is limited to doc::kMaxDepth.
#pragma once

#include <string_view>

#include "zorvane/utils/document.h"

namespace zorvane::doc {

Parsed<Node> parse_yaml(std::string_view text);

// The core-schema node for one scalar as written (used by parse_yaml; exposed
// for tests). Fails only for an explicit core tag the text does not fit.
Parsed<Node> resolve_yaml_scalar(std::string_view raw, Style style, std::string_view tag, Mark mark);

}  // namespace zorvane::doc
