// The parsed form of a template: a program of nodes, each holding the
// expressions it evaluates.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "zorvane/manifest/template/helpers.h"
#include "zorvane/manifest/template/lexer.h"
#include "zorvane/manifest/template/value.h"

namespace zorvane::templating {

// name, this.name, ../name, a.b.c, a/b, @index, @root.name, [odd name]
struct PathExpr {
  bool data = false;    // starts with @
  uint32_t depth = 0;   // number of leading ../
  bool scoped = false;  // starts with this or ./ (never a helper or block parameter)
  std::vector<std::string> parts;
  std::string original;  // as written, for {{/name}} matching and messages
};

struct Literal {
  Json value;
};

struct Call;

struct Expr {
  std::variant<PathExpr, Literal, std::unique_ptr<Call>> v;  // the last is a sub-expression
};

// `head params... key=value...`; a lone head is a value or a helper without
// parameters.
struct Call {
  Expr head;
  std::optional<HelperId> helper;  // set when the head names a built-in helper
  std::vector<Expr> params;
  std::vector<std::pair<std::string, Expr>> hash;
  Position pos;

  bool has_arguments() const { return !params.empty() || !hash.empty(); }
};

struct Node;
struct Program;

struct InlinePartial {
  std::string name;
  std::unique_ptr<Program> body;
};

struct Program {
  std::vector<Node> nodes;
  // Partials the program's {{#*inline}} decorators define; they are visible
  // to the whole program (before and after the definition) and all it nests.
  std::vector<InlinePartial> inlines;
};

struct TextNode {
  std::string text;
};

struct OutputNode {
  Call call;
  bool escape = true;
};

struct BlockNode {
  Call call;
  std::vector<std::string> block_params;  // as |a b|
  std::unique_ptr<Program> body;
  std::unique_ptr<Program> inverse;       // {{else}} part; null when absent
};

struct PartialNode {
  Expr name;  // a Literal text for {{> name}}, or a sub-expression giving it
  std::optional<Expr> context;
  std::vector<std::pair<std::string, Expr>> hash;
  std::string indent;
  std::unique_ptr<Program> fallback;  // {{#> name}}fallback{{/name}}
  Position pos;
};

struct Node {
  std::variant<TextNode, OutputNode, BlockNode, PartialNode> v;
};

}  // namespace zorvane::templating
