/*
 * Turns the flat token list into a tree by recursive descent. parse_program() reads until the
 * input ends or it meets an {{else}} or closing tag that no inner block took, and reports which
 * through Ending; its caller decides whether that ending fits. Nested calls share i_, so an inner
 * one continues where the outer one stopped, and depth_, which bounds the recursion. The inside of
 * a single tag is read through a Cursor by parse_call(), parse_param() and parse_path(), which
 * call each other for sub-expressions.
 */
#include "zorvane/manifest/template/parser.h"

#include <fmt/format.h>

#include <charconv>
#include <cstdlib>

namespace zorvane::templating {

namespace {

// Bounds the recursion of parsing and rendering: a hostile template cannot
// exhaust the stack with deeply nested blocks or sub-expressions.
constexpr int kMaxNesting = 100;

ZorvaneError error(std::string_view what, Position pos) {
  return ZorvaneError::template_error(std::string(what) + describe(pos));
}

// Walks the expression tokens of one tag.
class Cursor {
 public:
  // Keeps a reference to the tokens, so the tag's Token must outlive the cursor. tag_pos serves
  // errors in a tag that has no tokens at all.
  Cursor(const std::vector<ExprToken>& tokens, size_t start, Position tag_pos)
      : toks_(tokens), i_(start), tag_pos_(tag_pos) {}

  bool done() const { return i_ >= toks_.size(); }
  const ExprToken* peek(size_t ahead = 0) const { return i_ + ahead < toks_.size() ? &toks_[i_ + ahead] : nullptr; }
  bool peek_is(ExprKind kind, size_t ahead = 0) const {
    const ExprToken* t = peek(ahead);
    return t != nullptr && t->kind == kind;
  }
  // Does no bounds check: call it only after done(), peek() or peek_is() has shown that a token is
  // there.
  const ExprToken& next() { return toks_[i_++]; }
  // At the end, the last token's position: errors point at what came last.
  Position pos() const {
    if (!done()) return toks_[i_].pos;
    return toks_.empty() ? tag_pos_ : toks_.back().pos;
  }

 private:
  const std::vector<ExprToken>& toks_;
  size_t i_;
  Position tag_pos_;
};

class Parser {
 public:
  explicit Parser(std::vector<Token> tokens) : toks_(std::move(tokens)) {}

  Result<Program> run() {
    Program program;
    ZORVANE_TRY_ASSIGN(const Ending end, parse_program(program));
    // At the top level no block is open, so only the end of the input is a valid ending.
    if (end.kind == EndKind::Else) return error("\"{{else}}\" outside a block", end.tok->pos);
    if (end.kind == EndKind::Close) {
      return error(fmt::format("\"{{{{/{}}}}}\" closes no block", close_name(*end.tok)), end.tok->pos);
    }
    return program;
  }

 private:
  enum class EndKind { Eof, Else, Close };
  struct Ending {
    EndKind kind;
    // Points into toks_, whose size does not change during parsing, so it stays valid. Null for
    // Eof.
    const Token* tok;
  };

  // RAII count of the current nesting.
  struct Nest {
    explicit Nest(int& depth) : depth_(depth) { ++depth_; }
    // Runs on error returns as well, so depth_ is restored however the scope is left.
    ~Nest() { --depth_; }
    int& depth_;
  };
  Result<void> check_nesting(Position pos) const {
    // Called after the Nest is made, so the current level is included: level 100 passes and level
    // 101 fails.
    if (depth_ > kMaxNesting) return error("template nested too deeply", pos);
    return ok();
  }

  // A bracketed [else] is an ordinary name and {{{else}}} has another tag kind, so neither of them
  // splits a block.
  static bool is_else(const Token& tok) {
    return tok.tag == TagKind::Escaped && !tok.expr.empty() && tok.expr.front().kind == ExprKind::Id &&
           !tok.expr.front().bracketed && tok.expr.front().text == "else";
  }

  // Must spell a path just as parse_path() fills `original`, since a closing tag is matched by
  // comparing the two. Spaces are gone, brackets stay and separators are kept as typed, so
  // {{#a/b}} is not closed by {{/a.b}}.
  static std::string close_name(const Token& tok) {
    std::string name;
    for (const ExprToken& t : tok.expr) name += t.bracketed ? "[" + t.text + "]" : t.text;
    return name;
  }

  // Joins text that a comment or an inline partial had split: "a{{! note }}b" becomes one TextNode
  // "ab".
  static void append_text(Program& program, std::string text) {
    if (!program.nodes.empty()) {
      if (auto* last = std::get_if<TextNode>(&program.nodes.back().v)) {
        last->text += text;
        return;
      }
    }
    program.nodes.push_back(Node{TextNode{std::move(text)}});
  }

  Result<Ending> parse_program(Program& out) {
    while (i_ < toks_.size()) {
      // The tag that ends this program is consumed here too, so the caller goes on behind it.
      Token& tok = toks_[i_++];
      if (tok.is_text) {
        append_text(out, std::move(tok.text));
        continue;
      }
      switch (tok.tag) {
        case TagKind::Comment:
          break;
        case TagKind::Escaped:
        case TagKind::Raw: {
          // Has to come before the call is parsed, or {{else}} would be taken for the output of a
          // value named else.
          if (tok.tag == TagKind::Escaped && is_else(tok)) return Ending{EndKind::Else, &tok};
          ZORVANE_TRY_ASSIGN(Call call, parse_tag_call(tok, 0));
          out.nodes.push_back(Node{OutputNode{std::move(call), tok.tag == TagKind::Escaped}});
          break;
        }
        case TagKind::Block: {
          ZORVANE_TRY_ASSIGN(BlockNode block, parse_block(tok));
          out.nodes.push_back(Node{std::move(block)});
          break;
        }
        // The lexer has already found the end tag and put the body into tok.text, so no Ending is
        // awaited. An empty body gives a Program without nodes.
        case TagKind::RawBlock: {
          BlockNode block;
          ZORVANE_TRY_ASSIGN(block.call, parse_tag_call(tok, 0));
          block.body = std::make_unique<Program>();
          if (!tok.text.empty()) block.body->nodes.push_back(Node{TextNode{std::move(tok.text)}});
          out.nodes.push_back(Node{std::move(block)});
          break;
        }
        case TagKind::Decorator: {
          ZORVANE_TRY_ASSIGN(InlinePartial partial, parse_inline(tok));
          // Inline partials are collected beside the nodes and leave nothing at their place in the
          // output order.
          out.inlines.push_back(std::move(partial));
          break;
        }
        case TagKind::Partial:
        case TagKind::PartialBlock: {
          ZORVANE_TRY_ASSIGN(PartialNode partial, parse_partial(tok));
          out.nodes.push_back(Node{std::move(partial)});
          break;
        }
        case TagKind::Close:
          return Ending{EndKind::Close, &tok};
      }
    }
    return Ending{EndKind::Eof, nullptr};
  }

  // The body of a block up to its {{/name}}, with its {{else}} part; an
  // {{else helper args}} opens a block of its own that the same {{/name}} ends.
  Result<void> parse_block_rest(BlockNode& block, const std::string& name, Position open_pos) {
    // An else chain nests as well, because each {{else if}} recurses while this Nest lives. A
    // top-level block with 99 of them reaches depth 100 and passes; one more fails.
    Nest nest(depth_);
    ZORVANE_TRY(check_nesting(open_pos));
    block.body = std::make_unique<Program>();
    ZORVANE_TRY_ASSIGN(Ending end, parse_program(*block.body));
    if (end.kind == EndKind::Else) {
      const Token& else_tok = *end.tok;
      block.inverse = std::make_unique<Program>();
      // More than the word else means a chained block. {{#if a}}A{{else if b}}B{{else}}C{{/if}}
      // gives an outer block with body A, whose inverse holds only the block "if b" with body B
      // and inverse C. The inner call consumes {{/if}}, so this level returns without looking for
      // a closing tag of its own.
      if (else_tok.expr.size() > 1) {
        BlockNode chained;
        Cursor cur(else_tok.expr, 1, else_tok.pos);
        ZORVANE_TRY(parse_block_head(cur, chained, else_tok.pos));
        // Passes on the name and position of the block that opened the chain, because its closing
        // tag ends the whole chain and an unclosed chain is reported at its start.
        ZORVANE_TRY(parse_block_rest(chained, name, open_pos));
        block.inverse->nodes.push_back(Node{std::move(chained)});
        return ok();
      }
      // Reuses `end`, so the checks below serve blocks with and without an {{else}}.
      ZORVANE_TRY_ASSIGN(end, parse_program(*block.inverse));
      if (end.kind == EndKind::Else) return error("a second \"{{else}}\" in one block", end.tok->pos);
    }
    // Must come before the name check, which reads end.tok, and that is null at Eof.
    if (end.kind == EndKind::Eof) return error(fmt::format("unclosed block \"{{{{#{}}}}}\"", name), open_pos);
    if (close_name(*end.tok) != name) {
      return error(fmt::format("\"{{{{/{}}}}}\" does not close \"{{{{#{}}}}}\"", close_name(*end.tok), name),
                   end.tok->pos);
    }
    return ok();
  }

  // Shared by {{#...}} and {{else ...}}. On success the head is a PathExpr, which parse_block()
  // relies on when it takes the name with std::get.
  Result<void> parse_block_head(Cursor& cur, BlockNode& block, Position tag_pos) {
    ZORVANE_TRY_ASSIGN(block.call, parse_call(cur, tag_pos, false));
    if (!std::holds_alternative<PathExpr>(block.call.head.v)) return error("a block needs a helper or a name", tag_pos);
    // In {{#each list as |item i|}} the block parameters are item and i, in that order.
    if (cur.peek_is(ExprKind::OpenBlockParams)) {
      cur.next();
      while (cur.peek_is(ExprKind::Id)) block.block_params.push_back(cur.next().text);
      if (!cur.peek_is(ExprKind::Pipe)) return error("unclosed block parameters", cur.pos());
      cur.next();
      if (block.block_params.empty()) return error("empty block parameters", tag_pos);
    }
    return expect_end(cur);
  }

  Result<BlockNode> parse_block(const Token& tok) {
    BlockNode block;
    Cursor cur(tok.expr, 0, tok.pos);
    ZORVANE_TRY(parse_block_head(cur, block, tok.pos));
    const std::string name = std::get<PathExpr>(block.call.head.v).original;
    ZORVANE_TRY(parse_block_rest(block, name, tok.pos));
    return block;
  }

  Result<InlinePartial> parse_inline(const Token& tok) {
    ZORVANE_TRY_ASSIGN(Call call, parse_tag_call(tok, 0));
    const auto* head = std::get_if<PathExpr>(&call.head.v);
    if (head == nullptr || head->original != "inline") {
      return error(fmt::format("unknown decorator \"{}\"", close_name(tok)), tok.pos);
    }
    // The name must be a quoted text, known while parsing: {{#*inline "row"}} passes, but a bare
    // row is a PathExpr and fails. The size is tested first so that params[0] exists.
    const Literal* name = call.params.size() == 1 ? std::get_if<Literal>(&call.params[0].v) : nullptr;
    if (name == nullptr || !name->value.is_string() || !call.hash.empty()) {
      return error("\"inline\" needs the partial's name as its one text parameter", tok.pos);
    }
    InlinePartial partial{name->value.get<std::string>(), std::make_unique<Program>()};
    Nest nest(depth_);
    ZORVANE_TRY(check_nesting(tok.pos));
    ZORVANE_TRY_ASSIGN(const Ending end, parse_program(*partial.body));
    if (end.kind == EndKind::Eof) return error("unclosed block \"{{#*inline}}\"", tok.pos);
    if (end.kind == EndKind::Else) return error("\"{{else}}\" inside \"{{#*inline}}\"", end.tok->pos);
    if (close_name(*end.tok) != "inline") {
      return error(fmt::format("\"{{{{/{}}}}}\" does not close \"{{{{#*inline}}}}\"", close_name(*end.tok)),
                   end.tok->pos);
    }
    return partial;
  }

  // {{> name}}, {{> name context}}, {{> name key=value}}, {{> (expr)}},
  // {{#> name}}fallback{{/name}}.
  Result<PartialNode> parse_partial(const Token& tok) {
    PartialNode partial;
    partial.pos = tok.pos;
    partial.indent = tok.indent;
    Cursor cur(tok.expr, 0, tok.pos);
    if (cur.done()) return error("a partial needs a name", tok.pos);
    std::string name;
    if (cur.peek_is(ExprKind::OpenParen)) {
      ZORVANE_TRY_ASSIGN(partial.name, parse_param(cur));
      name = "(...)";
    } else if (cur.peek_is(ExprKind::String)) {
      name = cur.next().text;
      partial.name = Expr{Literal{Json(name)}};
    } else {
      // A bare name is not looked up as data: shared/row becomes the text "shared/row", just as if
      // it were quoted. Only the form in parentheses is an expression.
      ZORVANE_TRY_ASSIGN(PathExpr path, parse_path(cur));
      name = path.original;
      partial.name = Expr{Literal{Json(name)}};
    }
    // The one value without a key is the context and comes before the pairs. In {{> card user
    // size=2}} user is the context and size a pair; a second bare value, or one after a pair, is
    // an error.
    while (!cur.done()) {
      if (cur.peek_is(ExprKind::Id) && cur.peek_is(ExprKind::Equals, 1)) {
        std::string key = cur.next().text;
        cur.next();
        ZORVANE_TRY_ASSIGN(Expr value, parse_param(cur));
        partial.hash.emplace_back(std::move(key), std::move(value));
      } else if (!partial.context && partial.hash.empty()) {
        ZORVANE_TRY_ASSIGN(partial.context, parse_param(cur));
      } else {
        return error("a partial takes one context and key=value pairs", cur.pos());
      }
    }
    if (tok.tag == TagKind::PartialBlock) {
      Nest nest(depth_);
      ZORVANE_TRY(check_nesting(tok.pos));
      partial.fallback = std::make_unique<Program>();
      ZORVANE_TRY_ASSIGN(const Ending end, parse_program(*partial.fallback));
      if (end.kind == EndKind::Eof) return error(fmt::format("unclosed block \"{{{{#>{}}}}}\"", name), tok.pos);
      if (end.kind == EndKind::Else) return error("\"{{else}}\" inside a partial block", end.tok->pos);
      if (close_name(*end.tok) != name) {
        return error(fmt::format("\"{{{{/{}}}}}\" does not close \"{{{{#>{}}}}}\"", close_name(*end.tok), name),
                     end.tok->pos);
      }
    }
    return partial;
  }

  // For tags that hold one call and nothing more. parse_call() stops at "as |", so expect_end()
  // turns block parameters on such a tag into an error.
  Result<Call> parse_tag_call(const Token& tok, size_t start) {
    Cursor cur(tok.expr, start, tok.pos);
    ZORVANE_TRY_ASSIGN(Call call, parse_call(cur, tok.pos, false));
    ZORVANE_TRY(expect_end(cur));
    return call;
  }

  static Result<void> expect_end(const Cursor& cur) {
    if (!cur.done()) return error(fmt::format("unexpected \"{}\"", cur.peek()->text), cur.pos());
    return ok();
  }

  // Stops without consuming what ends the call: the end of the tag, "as |" or, with in_parens, the
  // ")". The caller checks which it was. Outside parentheses a stray ")" goes on to parse_param(),
  // which reports it.
  Result<Call> parse_call(Cursor& cur, Position tag_pos, bool in_parens) {
    Call call;
    call.pos = cur.pos();
    if (cur.done() || (in_parens && cur.peek_is(ExprKind::CloseParen))) return error("empty expression", tag_pos);
    ZORVANE_TRY_ASSIGN(call.head, parse_param(cur));
    while (!cur.done() && !cur.peek_is(ExprKind::OpenBlockParams) && !(in_parens && cur.peek_is(ExprKind::CloseParen))) {
      // The token after the name decides. {{x a b=1}} has the parameter a and the pair b=1, while
      // {{x b=1 a}} fails because parameters come first.
      if (cur.peek_is(ExprKind::Id) && !cur.peek()->bracketed && cur.peek_is(ExprKind::Equals, 1)) {
        std::string key = cur.next().text;
        cur.next();
        ZORVANE_TRY_ASSIGN(Expr value, parse_param(cur));
        call.hash.emplace_back(std::move(key), std::move(value));
      } else if (!call.hash.empty()) {
        return error("a parameter after key=value pairs", cur.pos());
      } else {
        ZORVANE_TRY_ASSIGN(Expr param, parse_param(cur));
        call.params.push_back(std::move(param));
      }
    }
    // Only a path of one segment, without a prefix, is looked up as a helper. {{len x}} can call
    // one, while this.len, ../len and @len read data even where a helper has that name.
    if (const auto* path = std::get_if<PathExpr>(&call.head.v);
        path != nullptr && !path->data && !path->scoped && path->depth == 0 && path->parts.size() == 1) {
      call.helper = find_helper(path->parts[0]);
    }
    return call;
  }

  Result<Expr> parse_param(Cursor& cur) {
    if (cur.done()) return error("expected a value", cur.pos());
    const ExprToken& t = *cur.peek();
    switch (t.kind) {
      case ExprKind::OpenParen: {
        const Position open = t.pos;
        cur.next();
        // Uses the same counter as blocks, so an expression inside 90 open blocks has 10 levels of
        // parentheses left.
        Nest nest(depth_);
        ZORVANE_TRY(check_nesting(open));
        ZORVANE_TRY_ASSIGN(Call inner, parse_call(cur, open, true));
        if (!cur.peek_is(ExprKind::CloseParen)) return error("unclosed \"(\"", open);
        cur.next();
        return Expr{std::make_unique<Call>(std::move(inner))};
      }
      case ExprKind::String:
        return Expr{Literal{Json(cur.next().text)}};
      case ExprKind::Number:
        return Expr{Literal{parse_number(cur.next().text)}};
      case ExprKind::True:
        cur.next();
        return Expr{Literal{Json(true)}};
      case ExprKind::False:
        cur.next();
        return Expr{Literal{Json(false)}};
      case ExprKind::Null:
        cur.next();
        return Expr{Literal{Json(nullptr)}};
      case ExprKind::Id:
      case ExprKind::At: {
        ZORVANE_TRY_ASSIGN(PathExpr path, parse_path(cur));
        return Expr{std::move(path)};
      }
      default:
        return error(fmt::format("unexpected \"{}\"", t.text), t.pos);
    }
  }

  // The lexer has checked the form. Text without a dot becomes an int64_t, and one that does not
  // fit, such as 9223372036854775808, falls through and becomes a double.
  static Json parse_number(const std::string& text) {
    if (text.find('.') == std::string::npos) {
      int64_t n = 0;
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
      if (ec == std::errc() && end == text.data() + text.size()) return Json(n);
    }
    return Json(std::strtod(text.c_str(), nullptr));
  }

  // Separates the leading steps from the names: "../../a.b" gives depth 2 and the parts a and b,
  // "this.a" sets scoped and gives the part a. `original` collects the spelling for closing tags
  // and messages.
  Result<PathExpr> parse_path(Cursor& cur) {
    PathExpr path;
    const Position start = cur.pos();
    if (cur.peek_is(ExprKind::At)) {
      cur.next();
      path.data = true;
      path.original = "@";
    }
    while (true) {
      // After a separator a number is a segment too: list.0
      const bool segment = cur.peek_is(ExprKind::Id) || (!path.parts.empty() && cur.peek_is(ExprKind::Number));
      if (!segment) return error("expected a name", cur.pos());
      const ExprToken& seg = cur.next();
      // Steps up are valid only at the front: a/../b fails, and so does ./../a, where scoped is
      // already set.
      if (!seg.bracketed && seg.text == "..") {
        if (!path.parts.empty() || path.scoped) return error(fmt::format("invalid path \"{}..\"", path.original), start);
        ++path.depth;
      } else if (!seg.bracketed && (seg.text == "." || seg.text == "this")) {
        if (!path.parts.empty()) return error(fmt::format("invalid path \"{}{}\"", path.original, seg.text), start);
        path.scoped = true;
      } else {
        path.parts.push_back(seg.text);
      }
      path.original += seg.bracketed ? "[" + seg.text + "]" : seg.text;
      // After a separator the loop needs another segment, so "a/" fails with "expected a name".
      if (!cur.peek_is(ExprKind::Separator)) break;
      path.original += cur.next().text;
    }
    return path;
  }

  std::vector<Token> toks_;
  size_t i_ = 0;
  int depth_ = 0;
};

}  // namespace

// The whole source is lexed first, so a lexing error near the end is reported before a structural
// one near the start.
Result<Program> parse(std::string_view source) {
  ZORVANE_TRY_ASSIGN(std::vector<Token> tokens, lex(source));
  return Parser(std::move(tokens)).run();
}

}  // namespace zorvane::templating
