/*
 * Parses a template text and evaluates the resulting program over the context, handing back the
 * first error of either step in place of a half-written result.
 */
#include "zorvane/manifest/template/engine.h"

#include "zorvane/manifest/template/evaluator.h"
#include "zorvane/manifest/template/parser.h"

namespace zorvane::templating {

Result<std::string> TemplateEngine::render(std::string_view text, const Json& context) const {
  // Most manifest fields hold no tag at all.
  if (text.find("{{") == std::string_view::npos) return std::string(text);
  ZORVANE_TRY_ASSIGN(const Program program, parse(text));
  std::string out;
  out.reserve(text.size());
  ZORVANE_TRY(evaluate(program, context, out));
  return out;
}

}  // namespace zorvane::templating
