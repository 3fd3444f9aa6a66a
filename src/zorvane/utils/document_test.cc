/*
 * Checks that the JSON and YAML readers build the same kind of tree and refuse what they should.
 * The accepted texts are compared node by node: order, duplicates, marks, kinds and raw scalar
 * text. The refused ones cover syntax errors, nesting past the limit and alias expansion that
 * grows too large, mostly by looking for a fragment of the message so that the rest of its wording
 * may change.
 */
#include <gtest/gtest.h>

#include <string>

#include "zorvane/utils/json_reader.h"
#include "zorvane/utils/yaml_reader.h"

namespace zorvane::doc {
namespace {

// Gives `depth` openers followed by as many closers, so a depth of 2 with square brackets is
// "[[]]".
std::string nested(std::size_t depth, char open, char close) {
  return std::string(depth, open) + std::string(depth, close);
}

TEST(JsonReader, KeepsEveryMemberInDocumentOrderWithMarks) {
  auto r = parse_json("{\"b\": 1,\n \"a\": [true, null, -3, 1.50, \"x\"],\n \"b\": 2}");
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  const Node& root = r.value();
  ASSERT_EQ(root.members().size(), 3u);
  EXPECT_EQ(root.members()[0].key.text(), "b");
  EXPECT_EQ(root.members()[1].key.text(), "a");
  // The second "b" must stay a member of its own, neither merged with the first nor replacing it;
  // its value 2 shows which one this is.
  EXPECT_EQ(root.members()[2].key.text(), "b");
  EXPECT_EQ(root.members()[2].value.magnitude(), 2u);
  EXPECT_EQ(root.members()[2].key.mark().line, 3u);
  const auto& items = root.members()[1].value.items();
  ASSERT_EQ(items.size(), 5u);
  EXPECT_TRUE(items[0].is_bool());
  EXPECT_TRUE(items[1].is_null());
  EXPECT_TRUE(items[2].is_integer() && items[2].negative() && items[2].magnitude() == 3);
  EXPECT_TRUE(items[3].is_float());
  // The trailing zero survives only in the text, since 1.50 and 1.5 are the same double.
  EXPECT_EQ(items[3].text(), "1.50");
  EXPECT_TRUE(items[4].is_string());
}

TEST(JsonReader, RefusesBadTextWithAMessage) {
  // The texts cover empty input, unclosed objects, trailing content, a trailing comma, a byte that
  // is not valid UTF-8, a cut-off literal and 129 nested arrays, one more than kMaxDepth.
  const std::string cases[] = {"", "{", "{\"a\": 1", "{\"a\": 1} x", "[1,]", "{\"a\": \"\xff\"}", "nul",
                               nested(129, '[', ']')};
  for (const std::string& text : cases) {
    auto r = parse_json(text);
    EXPECT_FALSE(r.ok()) << text.substr(0, 20);
    if (!r.ok()) {
      EXPECT_FALSE(r.error().to_string().empty());
    }
  }
  EXPECT_TRUE(parse_json(nested(128, '[', ']')).ok());
  // At this depth a reader that recursed without a limit could exhaust the stack, so the failure
  // has to come from the depth check.
  EXPECT_NE(parse_json(nested(200000, '[', ']')).error().message.find("recursion limit"), std::string::npos);
}

TEST(YamlReader, ResolvesPlainScalarsWithTheCoreSchemaAndKeepsRawText) {
  struct Case {
    const char* text;
    Kind kind;
    const char* raw;
    Style style;
  };
  // Quoting makes a scalar a string unless a tag says otherwise, and "yes" is no boolean in this
  // schema. The twenty-digit number is larger than the greatest 64-bit unsigned value,
  // 18446744073709551615, so it is read as a float while its digits stay in the text.
  const Case cases[] = {
      {"x:", Kind::Null, "", Style::Plain},
      {"x: ~", Kind::Null, "~", Style::Plain},
      {"x: NULL", Kind::Null, "NULL", Style::Plain},
      {"x: True", Kind::Bool, "True", Style::Plain},
      {"x: yes", Kind::String, "yes", Style::Plain},
      {"x: 8080", Kind::Integer, "8080", Style::Plain},
      {"x: -5", Kind::Integer, "-5", Style::Plain},
      {"x: 0x1F", Kind::Integer, "0x1F", Style::Plain},
      {"x: 0o17", Kind::Integer, "0o17", Style::Plain},
      {"x: 1.0", Kind::Float, "1.0", Style::Plain},
      {"x: .inf", Kind::Float, ".inf", Style::Plain},
      {"x: 1e3", Kind::Float, "1e3", Style::Plain},
      {"x: 99999999999999999999", Kind::Float, "99999999999999999999", Style::Plain},
      {"x: 1.2.3", Kind::String, "1.2.3", Style::Plain},
      {"x: '8080'", Kind::String, "8080", Style::SingleQuoted},
      {"x: \"~\"", Kind::String, "~", Style::DoubleQuoted},
      {"x: !!str 5", Kind::String, "5", Style::Plain},
      {"x: !!int \"5\"", Kind::Integer, "5", Style::DoubleQuoted},
      {"x: |\n  a\n", Kind::String, "a\n", Style::Literal},
  };
  for (const Case& c : cases) {
    auto r = parse_yaml(c.text);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().to_string();
    const Node& v = r.value().members().at(0).value;
    EXPECT_EQ(v.kind(), c.kind) << c.text;
    EXPECT_EQ(v.text(), c.raw) << c.text;
    EXPECT_EQ(v.style(), c.style) << c.text;
  }
  auto tagged = parse_yaml("x: !!str 5");
  EXPECT_EQ(tagged.value().members()[0].value.tag(), "tag:yaml.org,2002:str");
  // An explicit tag is binding: text that does not fit it is an error, not a fallback to string.
  EXPECT_FALSE(parse_yaml("x: !!int abc").ok());
}

TEST(YamlReader, KeepsDuplicateKeysAndFollowsAliases) {
  auto r = parse_yaml("a: &h {k: 1}\nb: *h\na: 2\n");
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  const auto& m = r.value().members();
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[1].value.members().at(0).key.text(), "k");
  EXPECT_EQ(m[1].value.mark().line, 2u);
  EXPECT_EQ(m[2].key.text(), "a");
}

TEST(YamlReader, RefusesZeroOrSeveralDocumentsAndBadText) {
  struct Case {
    std::string text;
    std::string message;  // a part of the failure text
  };
  const Case cases[] = {
      {"", "EOF while parsing a value"},
      {"# only a comment\n", "EOF while parsing a value"},
      {"a: 1\n---\nb: 2\n", "more than one YAML document"},
      {"a:\n\tb: 1\n", "found character that cannot start any token"},
      {"a: \"\xff\"\n", "invalid"},
      {"a: [1, 2\n", "line"},
      {"a: *missing\n", "unknown anchor"},
      {nested(129, '[', ']'), "recursion limit exceeded"},
      {"a: &x [" + nested(127, '[', ']') + "]\nb: [*x]\n", "recursion limit exceeded"},
  };
  for (const Case& c : cases) {
    auto r = parse_yaml(c.text);
    // The assertion has to stop the test here, because error() on a successful result would throw
    // from std::get.
    ASSERT_FALSE(r.ok()) << c.text.substr(0, 30);
    EXPECT_NE(r.error().to_string().find(c.message), std::string::npos) << r.error().to_string();
  }
  EXPECT_TRUE(parse_yaml("---\na: 1\n...\n").ok());
  EXPECT_TRUE(parse_yaml(nested(128, '[', ']')).ok());
}

TEST(YamlReader, StopsAliasExpansionThatWouldExplode) {
  // Each later list names the one before it ten times, so the entries multiply by ten per level:
  // a0 holds 10 scalars, a1 stands for 100, and a9 would stand for 10^10. The text itself stays
  // tiny, so only a limit on expansion can catch it.
  std::string text = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i < 10; ++i) {
    text += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
    for (int k = 0; k < 10; ++k) text += (k ? ", *a" : "*a") + std::to_string(i - 1);
    text += "]\n";
  }
  auto r = parse_yaml(text);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message.find("repetition limit exceeded"), std::string::npos);
}

}  // namespace
}  // namespace zorvane::doc
