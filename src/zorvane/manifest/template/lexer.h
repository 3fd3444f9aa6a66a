// Splits a template text into literal text and tags, and the inside of every
// tag into expression tokens.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "zorvane/result.h"

namespace zorvane::templating {

// 1-based; columns count characters (UTF-8 code points), not bytes.
struct Position {
  uint32_t line = 1;
  uint32_t column = 1;
};

// " at line L, column C", the suffix of every error text of the engine.
std::string describe(Position pos);

enum class TagKind {
  Escaped,       // {{expr}}
  Raw,           // {{{expr}}}
  Comment,       // {{! ...}} and {{!-- ... --}}
  Block,         // {{#expr}}
  Decorator,     // {{#*inline "name"}}
  PartialBlock,  // {{#> name}}
  Close,         // {{/name}}
  Partial,       // {{> name}}
  RawBlock,      // {{{{name}}}} text {{{{/name}}}}
};

enum class ExprKind {
  Id,               // a name or path segment; `bracketed` for [any text]
  String,           // "..." or '...' (text without the quotes)
  Number,
  True,
  False,
  Null,             // null and undefined
  At,               // @ before a data name
  Separator,        // . or / between path segments
  OpenParen,
  CloseParen,
  Equals,
  OpenBlockParams,  // as |
  Pipe,             // | closing the block parameters
};

struct ExprToken {
  ExprKind kind;
  std::string text;
  Position pos;
  bool bracketed = false;
};

struct Token {
  bool is_text = true;
  // Text: the literal text (after whitespace control). RawBlock: the raw body.
  std::string text;
  TagKind tag = TagKind::Escaped;
  std::vector<ExprToken> expr;
  bool strip_before = false;  // {{~
  bool strip_after = false;   // ~}}
  Position pos;
  // Partial only: the indentation of a partial standing alone on its line.
  std::string indent;
};

Result<std::vector<Token>> lex(std::string_view source);

}  // namespace zorvane::templating
