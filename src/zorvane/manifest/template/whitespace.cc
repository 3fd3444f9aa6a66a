#include "zorvane/manifest/template/whitespace.h"

#include <string_view>

namespace zorvane::templating {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool is_blank(char c) { return c == ' ' || c == '\t'; }

bool is_else(const Token& tok) {
  return tok.tag == TagKind::Escaped && !tok.expr.empty() && tok.expr.front().kind == ExprKind::Id &&
         !tok.expr.front().bracketed && tok.expr.front().text == "else";
}

bool may_stand_alone(const Token& tok) {
  if (tok.is_text) return false;
  switch (tok.tag) {
    case TagKind::Block:
    case TagKind::Decorator:
    case TagKind::PartialBlock:
    case TagKind::Close:
    case TagKind::Partial:
    case TagKind::Comment:
      return true;
    case TagKind::Escaped:
      return is_else(tok);
    default:
      return false;
  }
}

// The blanks after the last line break of `text`, when only blanks follow it;
// at the very start of the template a text of blanks alone also counts.
bool ends_line_start(std::string_view text, bool template_start, size_t& blanks) {
  size_t k = text.size();
  while (k > 0 && is_blank(text[k - 1])) --k;
  blanks = text.size() - k;
  return k == 0 ? template_start : text[k - 1] == '\n';
}

// The length of the blanks and line break at the start of `text`; at the very
// end of the template blanks alone also count.
bool begins_line_end(std::string_view text, bool template_end, size_t& length) {
  size_t k = 0;
  while (k < text.size() && is_blank(text[k])) ++k;
  if (k < text.size() && text[k] == '\r' && k + 1 < text.size() && text[k + 1] == '\n') {
    length = k + 2;
    return true;
  }
  if (k < text.size() && text[k] == '\n') {
    length = k + 1;
    return true;
  }
  length = k;
  return k == text.size() && template_end;
}

// The tags that open a body. Their "~}}" strips the start of that body only
// after the lines inside it are settled, so it leaves the indentation of a
// standalone partial on the body's first line in place.
bool opens_body(const Token& tok) {
  return !tok.is_text && (tok.tag == TagKind::Block || tok.tag == TagKind::Decorator ||
                          tok.tag == TagKind::PartialBlock || is_else(tok));
}

// A standalone partial at `i` is indented like its line only while that
// indentation is still there: a "~" on the partial, or a "~}}" on the tag
// before its line that swallowed the whole line start, already took it.
bool keeps_indent(const std::vector<Token>& tokens, size_t i, size_t prev_cut_front) {
  if (tokens[i].strip_before) return false;
  const bool swallowed = prev_cut_front >= tokens[i - 1].text.size();
  return !swallowed || i < 2 || opens_body(tokens[i - 2]);
}

}  // namespace

void control_whitespace(std::vector<Token>& tokens) {
  const size_t n = tokens.size();
  // How much to cut from the front and the back of each text, decided on the
  // texts as written before anything is cut.
  std::vector<size_t> cut_front(n, 0), cut_back(n, 0);

  for (size_t i = 0; i < n; ++i) {
    const Token& tok = tokens[i];
    if (tok.is_text) continue;
    const bool has_prev_text = i > 0 && tokens[i - 1].is_text;
    const bool has_next_text = i + 1 < n && tokens[i + 1].is_text;

    if (may_stand_alone(tok)) {
      size_t before = 0, after = 0;
      const bool alone_before = i == 0 || (has_prev_text && ends_line_start(tokens[i - 1].text, i == 1, before));
      const bool alone_after = i + 1 == n || (has_next_text && begins_line_end(tokens[i + 1].text, i + 2 == n, after));
      if (alone_before && alone_after) {
        if (has_prev_text) {
          cut_back[i - 1] = std::max(cut_back[i - 1], before);
          if (tok.tag == TagKind::Partial && keeps_indent(tokens, i, cut_front[i - 1])) {
            const std::string& prev = tokens[i - 1].text;
            tokens[i].indent = prev.substr(prev.size() - before);
          }
        }
        if (has_next_text) cut_front[i + 1] = std::max(cut_front[i + 1], after);
      }
    }
    if (tok.strip_before && has_prev_text) {
      const std::string& prev = tokens[i - 1].text;
      size_t k = prev.size();
      while (k > 0 && is_space(prev[k - 1])) --k;
      cut_back[i - 1] = std::max(cut_back[i - 1], prev.size() - k);
    }
    if (tok.strip_after && has_next_text) {
      const std::string& next = tokens[i + 1].text;
      size_t k = 0;
      while (k < next.size() && is_space(next[k])) ++k;
      cut_front[i + 1] = std::max(cut_front[i + 1], k);
    }
  }

  std::vector<Token> kept;
  kept.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    Token& tok = tokens[i];
    if (tok.is_text) {
      const size_t front = cut_front[i];
      const size_t back = cut_back[i];
      if (front + back >= tok.text.size()) continue;
      tok.text = tok.text.substr(front, tok.text.size() - front - back);
    }
    kept.push_back(std::move(tok));
  }
  tokens = std::move(kept);
}

}  // namespace zorvane::templating
