// The double-brace template engine used to render manifest fields.
//
//   {{name}} {{a.b}} {{../name}} {{this}}   a value, HTML-escaped
//   {{{name}}}                              a value, unescaped
//   {{helper arg "text" 1 true null key=value (sub expr)}}
//   {{#if x}}..{{else if y}}..{{else}}..{{/if}}, unless, each, with
//   {{#each list as |item i|}} @index @key @first @last @root
//   {{{{raw}}}} not {{parsed}} {{{{/raw}}}}
//   {{#*inline "name"}}..{{/inline}} {{> name}} {{#> name}}fallback{{/name}}
//   {{! comment }} {{!-- comment with }} --}}  {{~trim~}}  \{{literal
//
// Escaping replaces exactly & < > " ' ` = with &amp; &lt; &gt; &quot; &#x27;
// &#x60; &#x3D;. Names the context lacks render as nothing. Only the built-in
// helpers exist (if unless each with lookup raw log eq ne gt gte lt lte and
// or not len, and the inline decorator); nothing can be registered.
#pragma once

#include <string>
#include <string_view>

#include "zorvane/manifest/template/value.h"
#include "zorvane/result.h"

namespace zorvane::templating {

class TemplateEngine {
 public:
  // Compiles and renders `text` in one call; nothing is cached between calls.
  // A text the engine cannot parse, or a helper that fails, is a
  // ZorvaneError::template_error whose message tells what and where
  // ("unclosed \"{{\" at line 1, column 3").
  Result<std::string> render(std::string_view text, const Json& context) const;
};

}  // namespace zorvane::templating
