/*
 * Scans the source once from left to right with the offset i_ and collects finished tokens in
 * tokens_. run() gathers literal text up to the next "{{" and hands over to lex_tag(), which picks
 * the kind of tag and passes its inside to lex_expression(), or to a routine of its own for
 * comments and raw blocks. Whichever routine ends the tag leaves i_ just past it, because run()
 * resumes from there. White space control comes last, when the whole list is known. The first
 * error ends the scan.
 */
#include "zorvane/manifest/template/lexer.h"

#include <fmt/format.h>

#include "zorvane/manifest/template/whitespace.h"

namespace zorvane::templating {

std::string describe(Position pos) { return fmt::format(" at line {}, column {}", pos.line, pos.column); }

namespace {

// Compares against a fixed set, so the locale plays no part and a byte of a non-ASCII character
// never counts as white space.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Names are runs of anything but white space and the punctuation the syntax
// uses; bytes of non-ASCII characters are name characters.
bool is_id_char(char c) {
  if (is_space(c)) return false;
  switch (c) {
    case '!': case '"': case '#': case '%': case '&': case '\'': case '(': case ')': case '*': case '+':
    case ',': case '.': case '/': case ';': case '<': case '=': case '>': case '@': case '[': case '\\':
    case ']': case '^': case '`': case '{': case '|': case '}': case '~':
      return false;
    default:
      return true;
  }
}

// Relies on is_text being true by default. pos keeps its default too, so a text token carries no
// usable source position.
Token text_token(std::string text) {
  Token tok;
  tok.text = std::move(text);
  return tok;
}

// Serves one source and one call of run(), which moves tokens_ out at the end. The source is only
// viewed and must outlive that call, while the tokens hold copies of their text.
class Lexer {
 public:
  explicit Lexer(std::string_view source) : src_(source) {}

  Result<std::vector<Token>> run() {
    // May grow over several turns of the loop, since an escaped "{{" adds to it and goes on. Only
    // a real tag or the end of the source makes it a token, so "a\{{b" yields the single text
    // "a{{b".
    std::string text;
    while (i_ < src_.size()) {
      const size_t open = src_.find("{{", i_);
      if (open == std::string_view::npos) {
        text.append(src_.substr(i_));
        break;
      }
      // "\{{" is a literal "{{"; "\\{{" is a literal backslash before a tag.
      if (open > i_ && src_[open - 1] == '\\') {
        // Both backslash checks stop at i_, so characters already consumed are not looked at
        // again. In "a\\{{x}}" open is 3, and the text gains characters 0 and 1, "a\", before the
        // tag is lexed.
        if (open - 1 > i_ && src_[open - 2] == '\\') {
          text.append(src_.substr(i_, open - 1 - i_));
        } else {
          text.append(src_.substr(i_, open - 1 - i_)).append("{{");
          // Skips both braces, otherwise the next search would find the same "{{" and open a tag.
          i_ = open + 2;
          continue;
        }
      } else {
        text.append(src_.substr(i_, open - i_));
      }
      if (!text.empty()) {
        tokens_.push_back(text_token(std::move(text)));
        // A moved-from string has no defined content, so it is emptied before more text is
        // gathered.
        text.clear();
      }
      i_ = open;
      ZORVANE_TRY(lex_tag());
    }
    if (!text.empty()) tokens_.push_back(text_token(std::move(text)));
    control_whitespace(tokens_);
    return std::move(tokens_);
  }

 private:
  static ZorvaneError error(std::string_view what, Position pos) {
    return ZorvaneError::template_error(std::string(what) + describe(pos));
  }

  // Positions are asked for in increasing offsets, so one forward cursor
  // serves them all.
  Position position_at(size_t offset) {
    // An offset behind the cursor would get the cursor's later position, so callers must keep to
    // source order.
    for (; cursor_ < offset && cursor_ < src_.size(); ++cursor_) {
      const unsigned char c = static_cast<unsigned char>(src_[cursor_]);
      if (c == '\n') {
        ++cursor_pos_.line;
        cursor_pos_.column = 1;
      } else if ((c & 0xC0) != 0x80) {
        // UTF-8 continuation bytes have the top bits 10 and are not counted: "é" is 0xC3 0xA9 and
        // moves the column by one.
        ++cursor_pos_.column;
      }
    }
    return cursor_pos_;
  }

  bool at(size_t k, std::string_view s) const { return src_.substr(k, s.size()) == s; }

  // Longer openings are tested before shorter ones, "{{{{" before "{{{" and "#>" and "#*" before
  // "#", because the shorter form is a prefix of the longer. Without a match the tag stays
  // Escaped, the default of Token.
  Result<void> lex_tag() {
    Token tok;
    tok.is_text = false;
    tok.pos = position_at(i_);
    const Position open_pos = tok.pos;
    if (at(i_, "{{{{")) return lex_raw_block(std::move(tok));
    i_ += 2;
    if (at(i_, "~")) {
      tok.strip_before = true;
      ++i_;
    }
    // The "~" of a triple-brace tag sits outside its third brace: "{{~{x}~}}".
    bool triple = false;
    if (at(i_, "{")) {
      triple = true;
      tok.tag = TagKind::Raw;
      ++i_;
    }
    if (!triple) {
      if (at(i_, "!")) return lex_comment(std::move(tok));
      if (at(i_, "#>")) {
        tok.tag = TagKind::PartialBlock;
        i_ += 2;
      } else if (at(i_, "#*")) {
        tok.tag = TagKind::Decorator;
        i_ += 2;
      } else if (at(i_, "#")) {
        tok.tag = TagKind::Block;
        ++i_;
      } else if (at(i_, "/")) {
        tok.tag = TagKind::Close;
        ++i_;
      } else if (at(i_, ">")) {
        tok.tag = TagKind::Partial;
        ++i_;
      }
    }
    ZORVANE_TRY(triple ? lex_expression(tok, "}}}", open_pos, "}~}}") : lex_expression(tok, "}}", open_pos));
    tokens_.push_back(std::move(tok));
    return ok();
  }

  // The comment's text is dropped, but a token is still pushed so that its strip flags reach white
  // space control.
  Result<void> lex_comment(Token tok) {
    tok.tag = TagKind::Comment;
    const bool long_form = at(i_, "!--");
    size_t end = std::string_view::npos;
    size_t after = 0;
    if (long_form) {
      // A long comment may hold "}}"; it ends at "--}}" or "--~}}".
      for (size_t k = src_.find("--", i_ + 3); k != std::string_view::npos; k = src_.find("--", k + 1)) {
        // The search moves on by one character, so in "---}}" the second pair of hyphens still
        // ends the comment.
        if (at(k + 2, "}}") || at(k + 2, "~}}")) {
          end = k + 2;
          break;
        }
      }
    } else {
      end = src_.find("}}", i_);
      // Moves `end` back onto the "~", so both comment forms reach the code below alike: "~}}" is
      // three characters long, "}}" two.
      if (end != std::string_view::npos && end > i_ && src_[end - 1] == '~') --end;
    }
    if (end == std::string_view::npos) return error(long_form ? "unclosed comment \"{{!--\"" : "unclosed \"{{\"", tok.pos);
    if (src_[end] == '~') {
      tok.strip_after = true;
      after = end + 3;
    } else {
      after = end + 2;
    }
    i_ = after;
    tokens_.push_back(std::move(tok));
    return ok();
  }

  // {{{{name args}}}} raw text {{{{/name}}}}: the text between is not parsed.
  Result<void> lex_raw_block(Token tok) {
    const Position open_pos = tok.pos;
    tok.tag = TagKind::RawBlock;
    i_ += 4;
    if (at(i_, "/")) return error("closing raw block without an opening one", open_pos);
    ZORVANE_TRY(lex_expression(tok, "}}}}", open_pos));
    if (tok.expr.empty() || tok.expr.front().kind != ExprKind::Id) return error("raw block needs a helper name", open_pos);
    // The end tag is matched as exact text, so it may hold no spaces, and its first occurrence
    // ends the block.
    const std::string close = "{{{{/" + tok.expr.front().text + "}}}}";
    const size_t end = src_.find(close, i_);
    if (end == std::string_view::npos) return error(fmt::format("unclosed raw block \"{}\"", tok.expr.front().text), open_pos);
    tok.text = std::string(src_.substr(i_, end - i_));
    i_ = end + close.size();
    tokens_.push_back(std::move(tok));
    return ok();
  }

  // Tells whether a number or a word such as true stands alone as a value. A following "=" says
  // no, so in "true=1" the word is a key.
  bool literal_follows(size_t k) const {
    return k >= src_.size() || is_space(src_[k]) || src_[k] == '~' || src_[k] == '}' || src_[k] == ')';
  }

  // Lexes expression tokens up to and including the closing braces;
  // `strip_close` is the closing form that strips the white space after the
  // tag ("~" before the braces unless given).
  Result<void> lex_expression(Token& tok, std::string_view close, Position open_pos,
                               std::string_view strip_close = {}) {
    const std::string tilde_close = "~" + std::string(close);
    if (strip_close.empty()) strip_close = tilde_close;
    // Each turn ends the tag, fails or consumes at least one character, so the loop cannot stall.
    while (true) {
      while (i_ < src_.size() && is_space(src_[i_])) ++i_;
      if (i_ >= src_.size()) return error("unclosed \"{{\"", open_pos);
      if (at(i_, strip_close)) {
        tok.strip_after = true;
        i_ += strip_close.size();
        return ok();
      }
      if (at(i_, close)) {
        i_ += close.size();
        return ok();
      }
      const Position pos = position_at(i_);
      const char c = src_[i_];
      auto single = [&](ExprKind kind) {
        tok.expr.push_back({kind, std::string(1, c), pos});
        ++i_;
      };
      switch (c) {
        case '(': single(ExprKind::OpenParen); continue;
        case ')': single(ExprKind::CloseParen); continue;
        case '=': single(ExprKind::Equals); continue;
        case '|': single(ExprKind::Pipe); continue;
        case '@': single(ExprKind::At); continue;
        case '"':
        case '\'': {
          ZORVANE_TRY(lex_string(tok, pos));
          continue;
        }
        // Everything up to the next "]" is the name, spaces and dots included. The flag keeps
        // [this] and [..] ordinary keys in the parser.
        case '[': {
          const size_t end = src_.find(']', i_);
          if (end == std::string_view::npos) return error("unclosed \"[\"", pos);
          tok.expr.push_back({ExprKind::Id, std::string(src_.substr(i_ + 1, end - i_ - 1)), pos, true});
          i_ = end + 1;
          continue;
        }
        // A dot before white space, the end or a listed character is the current value; otherwise
        // it joins two segments. "./a" gives the name ".", a separator and "a", while "a.b" gives
        // "a", a separator and "b".
        case '.':
          if (at(i_, "..")) {
            tok.expr.push_back({ExprKind::Id, "..", pos});
            i_ += 2;
          } else if (i_ + 1 >= src_.size() || is_space(src_[i_ + 1]) ||
                     std::string_view("=~}/.)|").find(src_[i_ + 1]) != std::string_view::npos) {
            single(ExprKind::Id);
          } else {
            single(ExprKind::Separator);
          }
          continue;
        case '/':
          single(ExprKind::Separator);
          continue;
        default:
          break;
      }
      // Tried before words, because digits and "-" are name characters too. When it declines, i_
      // is unchanged and the same text is read as a name, as with "2nd".
      if (lex_number(tok, pos)) continue;
      // The word is a keyword only when white space and then "|" follow; elsewhere it is a plain
      // name.
      if (at(i_, "as") && i_ + 2 < src_.size() && is_space(src_[i_ + 2])) {
        size_t k = i_ + 2;
        while (k < src_.size() && is_space(src_[k])) ++k;
        if (k < src_.size() && src_[k] == '|') {
          tok.expr.push_back({ExprKind::OpenBlockParams, "as |", pos});
          i_ = k + 1;
          continue;
        }
      }
      size_t end = i_;
      while (end < src_.size() && is_id_char(src_[end])) ++end;
      if (end == i_) {
        if (c == '}') return error(fmt::format("expected \"{}\"", close), pos);
        if (c == '~' && tok.tag == TagKind::Raw) {
          return error("misplaced \"~\": a triple-brace tag strips white space as \"{{~{x}~}}\"", pos);
        }
        return error(fmt::format("unexpected character '{}'", c), pos);
      }
      const std::string_view word = src_.substr(i_, end - i_);
      ExprKind kind = ExprKind::Id;
      if (literal_follows(end)) {
        if (word == "true") kind = ExprKind::True;
        else if (word == "false") kind = ExprKind::False;
        else if (word == "null" || word == "undefined") kind = ExprKind::Null;
      }
      tok.expr.push_back({kind, std::string(word), pos});
      i_ = end;
    }
  }

  Result<void> lex_string(Token& tok, Position pos) {
    const char quote = src_[i_];
    std::string text;
    for (size_t k = i_ + 1; k < src_.size(); ++k) {
      // A backslash escapes only the quote that opened the string. Before other characters it is
      // kept, so "a\n" gives three characters.
      if (src_[k] == '\\' && k + 1 < src_.size() && src_[k + 1] == quote) {
        text += quote;
        ++k;
      } else if (src_[k] == quote) {
        tok.expr.push_back({ExprKind::String, std::move(text), pos});
        i_ = k + 1;
        return ok();
      } else {
        text += src_[k];
      }
    }
    return error("unterminated string", pos);
  }

  // -?[0-9]+(.[0-9]+)? followed by the end of the literal.
  bool lex_number(Token& tok, Position pos) {
    size_t k = i_;
    if (k < src_.size() && src_[k] == '-') ++k;
    const size_t digits = k;
    while (k < src_.size() && src_[k] >= '0' && src_[k] <= '9') ++k;
    if (k == digits) return false;
    // A dot belongs to the number only with a digit after it. "1.5" is read whole, while in
    // "0.name" the dot is left over, literal_follows() refuses it and "0" becomes a name.
    if (k + 1 < src_.size() && src_[k] == '.' && src_[k + 1] >= '0' && src_[k + 1] <= '9') {
      ++k;
      while (k < src_.size() && src_[k] >= '0' && src_[k] <= '9') ++k;
    }
    if (!literal_follows(k)) return false;
    tok.expr.push_back({ExprKind::Number, std::string(src_.substr(i_, k - i_)), pos});
    i_ = k;
    return true;
  }

  std::string_view src_;
  size_t i_ = 0;
  size_t cursor_ = 0;
  Position cursor_pos_;
  std::vector<Token> tokens_;
};

}  // namespace

Result<std::vector<Token>> lex(std::string_view source) { return Lexer(source).run(); }

}  // namespace zorvane::templating
