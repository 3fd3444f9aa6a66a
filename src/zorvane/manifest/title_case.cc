/*
 * Turns a key into a label by cutting it into user-perceived characters, classing each as upper,
 * lower, digit or other, and splitting words at separators and at certain changes of class. Words
 * are held as index ranges into the grapheme list, and a second pass builds the label from them.
 * Breaking and case mapping use ICU's root locale, so the result does not depend on the machine's
 * language settings.
 */
#include "zorvane/manifest/title_case.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <memory>
#include <vector>

namespace zorvane::manifest {
namespace {

enum class Case { Upper, Lower, Digit, Other };

struct Grapheme {
  icu::UnicodeString text;
  Case kind;
};

icu::UnicodeString upper(const icu::UnicodeString& s) {
  icu::UnicodeString u = s;
  u.toUpper(icu::Locale::getRoot());
  return u;
}

icu::UnicodeString lower(const icu::UnicodeString& s) {
  icu::UnicodeString l = s;
  l.toLower(icu::Locale::getRoot());
  return l;
}

// Digit needs every UTF-16 unit to be ASCII 0 to 9. Text whose upper and lower forms are equal has
// no case and is Other, as is a titlecase digraph, which equals neither form.
Case classify(const icu::UnicodeString& g) {
  bool digits = g.length() > 0;
  for (int32_t i = 0; i < g.length(); ++i) {
    const char16_t c = g.charAt(i);
    if (c < u'0' || c > u'9') digits = false;
  }
  if (digits) return Case::Digit;
  const icu::UnicodeString u = upper(g), l = lower(g);
  if (u == l) return Case::Other;
  if (g == u) return Case::Upper;
  if (g == l) return Case::Lower;
  return Case::Other;
}

std::vector<Grapheme> graphemes(const icu::UnicodeString& text) {
  std::vector<Grapheme> out;
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status) || !it) {
    // Without break rules, code points stand in for graphemes.
    for (int32_t i = 0; i < text.length();) {
      const int32_t next = text.moveIndex32(i, 1);
      icu::UnicodeString g(text, i, next - i);
      out.push_back({g, classify(g)});
      i = next;
    }
    return out;
  }
  it->setText(text);
  for (int32_t start = it->first(), end = it->next(); end != icu::BreakIterator::DONE; start = end, end = it->next()) {
    icu::UnicodeString g(text, start, end - start);
    out.push_back({g, classify(g)});
  }
  return out;
}

}  // namespace

std::string title_case(std::string_view key) {
  const icu::UnicodeString text =
      icu::UnicodeString::fromUTF8(icu::StringPiece(key.data(), static_cast<int32_t>(key.size())));
  const std::vector<Grapheme> g = graphemes(text);
  auto kind = [&](std::size_t i) { return i < g.size() ? g[i].kind : Case::Other; };
  // False past the end, so the look-ahead below can ask for i + 1 and i + 2 unchecked.
  auto is = [&](std::size_t i, Case c) { return i < g.size() && g[i].kind == c; };

  // Split into words of graphemes [start, end).
  std::vector<std::pair<std::size_t, std::size_t>> words;
  std::size_t start = 0;
  for (std::size_t i = 0; i < g.size(); ++i) {
    const icu::UnicodeString& t = g[i].text;
    if (t == u"_" || t == u"-" || t == u" ") {
      words.emplace_back(start, i);  // the separator itself is dropped
      start = i + 1;
      continue;
    }
    const Case here = kind(i);
    // The last case ends an acronym before the capital that starts the next word: in "HTTPServer"
    // the P at 3 is followed by S and e, so the words are [0, 4) and [4, 10).
    const bool boundary = (here == Case::Lower && (is(i + 1, Case::Upper) || is(i + 1, Case::Digit))) ||
                          (here == Case::Upper && is(i + 1, Case::Digit)) ||
                          (here == Case::Digit && (is(i + 1, Case::Lower) || is(i + 1, Case::Upper))) ||
                          (here == Case::Upper && is(i + 1, Case::Upper) && is(i + 2, Case::Lower));
    if (boundary) {
      words.emplace_back(start, i + 1);
      start = i + 1;
    }
  }
  words.emplace_back(start, g.size());

  icu::UnicodeString out;
  for (const auto& [b, e] : words) {
    // Neighbouring separators leave empty ranges: "a--b" gives [0, 1), [2, 2) and [3, 4), and the
    // middle one must not add a space.
    if (b >= e) continue;
    if (!out.isEmpty()) out.append(u' ');
    out.append(upper(g[b].text));
    icu::UnicodeString rest;
    for (std::size_t i = b + 1; i < e; ++i) rest.append(g[i].text);
    // Lowered as one string, so that mappings that depend on neighbouring letters, such as the
    // Greek final sigma, can see them.
    out.append(lower(rest));
  }
  std::string utf8;
  out.toUTF8String(utf8);
  return utf8;
}

}  // namespace zorvane::manifest
