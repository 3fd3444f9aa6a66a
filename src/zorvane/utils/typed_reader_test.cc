/*
 * Runs short JSON and YAML texts through parser and readers together, and checks either the values
 * read or the failure text. The helper `read` joins read_document with read_probe, whose record
 * uses a required, an optional, a defaulted, a map and a kept-rest member. Variant tags are tested
 * directly on read_variant_tag with a context of their own.
 */
#include "zorvane/utils/typed_reader.h"

#include <gtest/gtest.h>

namespace zorvane::doc {
namespace {

// A small record exercising the shared rules: a required text, an optional
// u16, a defaulted bool, a map of texts and a flattened rest.
struct Probe {
  std::string name;
  std::optional<std::uint16_t> port;
  // An absent key leaves this initial value in place, because the field function is not called
  // then.
  bool on = true;
  std::map<std::string, std::string, std::less<>> tags;
  std::vector<std::string> rest_keys;
};

bool read_probe(ReadContext& ctx, const Node& node, Probe& p) {
  // These pointers lead into `node`, so the keys are copied into the Probe before returning.
  std::vector<const Member*> rest;
  RecordReader r(ctx, "struct Probe");
  r.required("name", [&](const Node& v) { return read_text(ctx, v, p.name); });
  r.field("port", [&](const Node& v) { return read_optional(ctx, v, p.port, read_integer<std::uint16_t>); });
  r.field("on", [&](const Node& v) { return read_bool(ctx, v, p.on); });
  r.field("tags", [&](const Node& v) {
    // Lasts until the lambda returns, so only the keys and values of tags are read as Resolved.
    // That is why `tags: {k: 8080}` fails while `name: 1.0` reads.
    auto resolved = ctx.mode(Scalars::Resolved);
    return read_map(ctx, v, p.tags, read_text);
  });
  r.keep_rest(&rest);
  if (!r.read(node)) return false;
  // Each kept key has passed read_field_key in the record walk, so it is known to have a text.
  for (const Member* m : rest) p.rest_keys.push_back(m->key.text());
  return true;
}

Parsed<Probe> read(Format f, std::string_view text) { return read_document<Probe>(f, text, read_probe); }

TEST(TypedReader, AppliesTheRecordRulesToJsonAndYamlAlike) {
  struct Case {
    Format format;
    std::string text;
    std::string error;  // empty: reads
  };
  // The positions show which node is blamed. A duplicate is placed at the second key: in the JSON
  // case column 18 is that key's closing quote, in the YAML case column 1 is its first letter. A
  // missing field is placed at the record itself, here the opening brace.
  const Case cases[] = {
      {Format::Json, R"({"name":"a","x":1,"x":2})", ""},
      {Format::Yaml, "name: a\nx: 1\nx: 2\n", ""},
      {Format::Json, R"({"name":"a","name":"b"})", "duplicate field `name` at line 1 column 18"},
      {Format::Yaml, "name: a\nname: b\n", "duplicate field `name` at line 2 column 1"},
      {Format::Json, R"({"port":1})", "missing field `name` at line 1 column 1"},
      {Format::Json, R"({"name":"a","port":null})", ""},
      {Format::Yaml, "name: a\nport: ~\n", ""},
      {Format::Json, R"({"name":null})", "invalid type: null, expected a string"},
      {Format::Json, R"({"name":"a","on":null})", "invalid type: null, expected a boolean"},
      {Format::Json, R"({"name":"a","port":65536})", "invalid value: integer `65536`, expected u16"},
      {Format::Json, R"({"name":"a","port":-1})", "invalid value: integer `-1`, expected u16"},
      {Format::Json, R"({"name":"a","port":80.0})", "invalid type: floating point `80`, expected u16"},
      {Format::Json, R"({"name":1})", "invalid type: integer `1`, expected a string"},
      {Format::Yaml, "name: 1.0\n", ""},
      {Format::Yaml, "name:\n", ""},
      {Format::Yaml, "name: a\nport: '80'\n", "port: invalid type: string \"80\", expected u16 at line 2 column 7"},
      {Format::Yaml, "name: a\ntags: {k: 8080}\n", "tags.k: invalid type: integer `8080`, expected a string"},
      {Format::Yaml, "name: a\ntags: {k: '8080'}\n", ""},
      {Format::Json, R"([1])", "invalid type: sequence, expected struct Probe"},
      {Format::Yaml, "", "EOF while parsing a value"},
      {Format::Yaml, "~", "invalid type: null, expected struct Probe"},
      {Format::Yaml, "[]", "invalid type: sequence, expected struct Probe"},
      // Long texts are quoted cut short.
      {Format::Json, R"({"name":"a","port":")" + std::string(100, 'x') + "\"}",
       "invalid type: string \"" + std::string(64, 'x') + "...\", expected u16"},
      // The first failure in document order is the one reported.
      {Format::Json, R"({"port":"x","name":1})", "invalid type: string \"x\", expected u16"},
  };
  for (const Case& c : cases) {
    auto r = read(c.format, c.text);
    if (c.error.empty()) {
      // The streamed part is evaluated only when the check fails, so error() is not called on a
      // successful result.
      EXPECT_TRUE(r.ok()) << c.text << ": " << r.error().to_string();
    } else {
      ASSERT_FALSE(r.ok()) << c.text;
      // Searching for a fragment lets a case leave out the path prefix or the position when they
      // are not its point.
      EXPECT_NE(r.error().to_string().find(c.error), std::string::npos)
          << c.text << "\n  got: " << r.error().to_string();
    }
  }
}

TEST(TypedReader, MapKeepsTheLaterValueAndRestKeepsDocumentOrder) {
  auto r = read(Format::Json, R"({"z":0,"name":"a","tags":{"k":"1","j":"2","k":"3"},"y":0,"z":1})");
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r.value().tags.at("k"), "3");
  EXPECT_EQ(r.value().tags.size(), 2u);
  // Both z members stay, since only declared fields are checked for duplicates, while the map
  // above folded its two k members into one.
  EXPECT_EQ(r.value().rest_keys, (std::vector<std::string>{"z", "y", "z"}));
  EXPECT_FALSE(r.value().port.has_value());
}

TEST(TypedReader, VariantTagsByNameOrPosition) {
  const std::string_view names[] = {"binary", "static"};
  struct Case {
    const char* json;
    int index;  // -1: fails
    const char* error;
  };
  const Case cases[] = {
      {R"("binary")", 0, ""},
      {R"("static")", 1, ""},
      {"1", 1, ""},
      {R"("Binary")", -1, "unknown variant `Binary`, expected `binary` or `static`"},
      {"2", -1, "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {"-1", -1, "invalid type: integer `-1`, expected variant identifier"},
      {"null", -1, "invalid type: null, expected variant identifier"},
  };
  for (const Case& c : cases) {
    auto node = parse_json(c.json);
    ASSERT_TRUE(node.ok());
    // A context keeps its first failure, so sharing one between cases would show later cases an
    // earlier message.
    ReadContext ctx(Format::Json);
    // 99 is no valid position, so a success that left the index unwritten would fail the
    // comparison below.
    std::size_t index = 99;
    const bool ok = read_variant_tag(ctx, node.value(), names, index);
    EXPECT_EQ(ok, c.index >= 0) << c.json;
    if (ok) {
      EXPECT_EQ(static_cast<int>(index), c.index);
    } else {
      EXPECT_NE(ctx.error().to_string().find(c.error), std::string::npos) << ctx.error().to_string();
    }
  }
  // Four names reach the "expected one of" wording, which the two names above cannot.
  const std::string_view four[] = {"http", "tcp", "exec", "logpattern"};
  ReadContext ctx(Format::Json);
  std::size_t index = 0;
  EXPECT_FALSE(read_variant_tag(ctx, Node::string("HTTP"), four, index));
  // The message member is compared whole, because it carries neither the path nor the position
  // that to_string() adds.
  EXPECT_EQ(ctx.error().message, "unknown variant `HTTP`, expected one of `http`, `tcp`, `exec`, `logpattern`");
}

}  // namespace
}  // namespace zorvane::doc
