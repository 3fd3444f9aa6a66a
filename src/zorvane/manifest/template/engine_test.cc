/*
 * Pins down what templates render to and how broken ones are reported, by running short texts over
 * one shared JSON context. Two tables drive most of it: one pairs a template with its exact
 * output, the other with the start of its error message. A third test captures the log, since the
 * log helper leaves no trace in the output. The cases go through TemplateEngine::render, so a
 * failing one may point at parsing, at evaluation or at a helper.
 */
#include "zorvane/manifest/template/engine.h"

#include <gtest/gtest.h>

#include "zorvane/log/log.h"

namespace zorvane::templating {
namespace {

// Parsed once on first use and then shared as const, so no case can change what a later one sees.
// The expected outputs depend on its gaps as well as its values: no key is called nothing or
// NoSuchVariable, obj has no key web, and the elements of items have no name, which is why
// {{../name}} is needed there. Adding such a key would change results.
const Json& context() {
  static const Json ctx = Json::parse(R"({
    "name": "web", "port": 8080, "zero": 0, "empty": "", "flag": true, "none": null,
    "ratio": 1.5, "whole": 2.0,
    "html": "a&b<c>\"d\"'e'`f`=g", "plain": "/p?x#y%z+é\\",
    "list": ["a", "b", "c"],
    "obj": {"x": 1, "y": "two"},
    "nested": {"inner": {"v": "deep"}},
    "items": [{"n": "one"}, {"n": "two"}]
  })");
  return ctx;
}

// One template that must render without error. The name only labels the case in a failure trace,
// while expected is compared with the whole output, white space and line ends included.
struct RenderCase {
  const char* name;
  const char* text;
  const char* expected;
};

// Trace of the nested each case: the outer loop over items pushes one iteration frame and the
// inner loop over ../list a second, so @../index is the outer count. It stays 0 while the inner
// loop prints a, b and c, giving 0a0b0c| and then 1a1b1c|.
TEST(TemplateEngine, RendersTheSyntaxAndEveryHelper) {
  // Some rows hold apart cases that look alike. {{eq port 8080.0}} is true because numbers compare
  // by value across integer and float, and {{ne none nothing}} is false because a null and an
  // absent name compare equal. {{lookup obj name}} first reads name as web, finds no such key in
  // obj and so prints nothing before the bar.
  const RenderCase cases[] = {
      // Escaping: exactly seven characters, only in double-brace output.
      {"escape set", "{{html}}", "a&amp;b&lt;c&gt;&quot;d&quot;&#x27;e&#x27;&#x60;f&#x60;&#x3D;g"},
      {"others pass", "{{plain}}", "/p?x#y%z+é\\"},
      {"triple braces raw", "{{{html}}}", "a&b<c>\"d\"'e'`f`=g"},
      {"literal text raw", "a&b=<{{name}}>", "a&b=<web>"},
      {"no tags", "plain \"text\" & } {", "plain \"text\" & } {"},
      {"escaped braces", "\\{{name}} {{name}}", "{{name}} web"},
      // Values and paths.
      {"unknown variable", "a{{NoSuchVariable}}b", "ab"},
      {"unknown deep path", "a{{nested.nope.deeper}}b", "ab"},
      {"number", "{{port}}:{{ratio}}:{{whole}}:{{zero}}", "8080:1.5:2:0"},
      {"bool and null", "{{flag}}|{{none}}|", "true||"},
      {"array and object", "{{list}} {{obj}}", "a,b,c [object Object]"},
      {"dotted and slashed", "{{nested.inner.v}} {{nested/inner/v}}", "deep deep"},
      {"index and segment", "{{list.1}}{{list.[2]}}{{[obj].y}}", "bctwo"},
      {"this", "{{this.name}} {{./port}}", "web 8080"},
      {"literals", "{{\"text\"}} {{'single'}} {{-12}} {{true}}", "text single -12 true"},
      // Block helpers.
      {"if", "{{#if flag}}y{{else}}n{{/if}}{{#if zero}}y{{else}}n{{/if}}{{#if empty}}y{{/if}}", "yn"},
      {"if includeZero", "{{#if zero includeZero=true}}zero{{/if}}", "zero"},
      {"if empty list", "{{#if obj}}o{{/if}}{{#if list}}l{{/if}}{{#if none}}x{{/if}}", "ol"},
      {"else if chain", "{{#if none}}a{{else if zero}}b{{else if port}}c{{else}}d{{/if}}", "c"},
      {"unless", "{{#unless empty}}E{{else}}F{{/unless}}{{#unless flag}}G{{else}}H{{/unless}}", "EH"},
      {"each array", "{{#each list}}{{@index}}={{this}}{{#unless @last}},{{/unless}}{{/each}}", "0=a,1=b,2=c"},
      {"each object", "{{#each obj}}{{@key}}:{{this}}{{#if @first}};{{/if}}{{/each}}", "x:1;y:two"},
      {"each else", "{{#each nothing}}x{{else}}none{{/each}}{{#each obj.x}}x{{else}}-{{/each}}", "none-"},
      {"each parent", "{{#each items}}{{n}}@{{../name}}/{{@root.port}} {{/each}}", "one@web/8080 two@web/8080 "},
      {"each block params", "{{#each list as |v i|}}{{i}}{{v}}{{/each}}", "0a1b2c"},
      {"nested each", "{{#each items}}{{#each ../list}}{{@../index}}{{this}}{{/each}}|{{/each}}", "0a0b0c|1a1b1c|"},
      {"with", "{{#with nested.inner}}{{v}}/{{../name}}{{/with}}{{#with none}}x{{else}}y{{/with}}", "deep/weby"},
      {"with block param", "{{#with nested as |n|}}{{n.inner.v}}{{/with}}", "deep"},
      {"section", "{{#obj}}{{y}}{{/obj}}{{#list}}{{this}}{{/list}}{{#flag}}{{name}}{{/flag}}{{#none}}x{{/none}}",
       "twoabcweb"},
      {"raw block", "{{{{raw}}}}{{name}} {{#if}}{{{{/raw}}}}!", "{{name}} {{#if}}!"},
      // Expression helpers.
      {"lookup", "{{lookup obj \"y\"}} {{lookup list 1}} {{lookup obj name}}|", "two b |"},
      {"lookup sub-expression", "{{#with (lookup items 1)}}{{n}}{{/with}}", "two"},
      {"eq ne", "{{eq name \"web\"}} {{eq port 8080.0}} {{ne 1 2}} {{ne none nothing}}", "true true true false"},
      {"ordering", "{{gt port 80}} {{gte 2 2}} {{lt \"a\" \"b\"}} {{lte 3 2}}", "true true true false"},
      {"and or not", "{{and flag name}} {{and flag zero}} {{or none zero empty}} {{or none port}} {{not empty}}",
       "true false false true true"},
      {"len", "{{len list}} {{len obj}} {{len \"héllo\"}} {{len nothing}}", "3 2 5 0"},
      {"sub-expressions", "{{#if (and (gt port 80) (not (eq name \"db\")))}}ok{{/if}}", "ok"},
      {"log renders nothing", "a{{log \"hi\"}}b", "ab"},
      // Partials.
      {"inline partial", "{{#*inline \"item\"}}<{{n}}>{{/inline}}{{#each items}}{{> item}}{{/each}}", "<one><two>"},
      {"defined after use", "{{> p}}{{#*inline \"p\"}}P{{/inline}}", "P"},
      {"partial context and hash", "{{#*inline \"p\"}}{{v}}-{{extra}}{{/inline}}{{> p nested.inner extra=name}}",
       "deep-web"},
      {"dynamic partial", "{{#*inline \"web\"}}W{{/inline}}{{> (lookup this \"name\")}}", "W"},
      {"partial block fallback", "{{#> missing}}fallback{{/missing}}", "fallback"},
      {"partial block content",
       "{{#*inline \"frame\"}}[{{> @partial-block}}]{{/inline}}{{#> frame}}{{name}}{{/frame}}", "[web]"},
      // Comments and whitespace.
      {"comments", "a{{! note }}b{{!-- has }} inside --}}c", "abc"},
      {"tilde", "a  {{~name~}}  b|{{#each list~}}  {{this}}  {{~/each}}", "awebb|abc"},
      {"tilde on triple and else", "{{#if none}}x {{~else~}} y {{/if}}|{{~{name}}}", "y |web"},
      {"tilde outside triple braces", "a {{~{html}~}} b {{~{name}}} c {{{name}~}} d",
       "aa&b<c>\"d\"'e'`f`=gbweb c webd"},
      {"standalone lines", "list:\n  {{#each list}}\n  - {{this}}\n  {{/each}}\n  {{! gone }}\nend",
       "list:\n  - a\n  - b\n  - c\nend"},
      {"standalone else", "{{#if none}}\nA\n{{else}}\nB\n{{/if}}\n", "B\n"},
      {"indented partial", "{{#*inline \"two\"}}\nx\ny\n{{/inline}}\n  {{> two}}\n", "  x\n  y\n"},
      // A "~" that took a standalone partial's indentation leaves it unindented.
      {"tilde on indented partial", "{{#*inline \"p\"}}P{{/inline}}x\n  {{~> p}}", "xP"},
      {"tilde on tag before partial line", "{{#*inline \"p\"}}P{{/inline}}{{name~}}\n  {{> p}}\ny", "webPy"},
      {"tilde after indented partial", "{{#*inline \"p\"}}P{{/inline}}x\n  {{> p~}}\ny", "x\n  Py"},
      {"tilde opening block keeps partial indent", "{{#*inline \"p\"}}P{{/inline}}{{#if flag~}}\n  {{> p}}\n{{/if}}",
       "  P"},
      {"inline tags stay", "a {{#if flag}}b{{/if}} c\n", "a b c\n"},
  };
  const TemplateEngine engine;
  for (const RenderCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<std::string> out = engine.render(c.text, context());
    // Ends the test at the first row that fails to render, because out.value() below needs a
    // result; a mere difference in text is recorded and the loop goes on.
    ASSERT_TRUE(out.ok()) << out.error().to_string();
    EXPECT_EQ(out.value(), c.expected);
  }
}

// One template that must fail. The text is a std::string, not a pointer as in RenderCase, because
// the deep nesting row builds its text at run time from 1000 parentheses.
struct ErrorCase {
  const char* name;
  std::string text;
  const char* message;
};

TEST(TemplateEngine, RejectsBrokenTemplatesAndFailingHelpersWithPositions) {
  // The two nesting rows expect the same message but reach it by different ways. The recursive
  // partial is stopped while rendering, when the renderer's depth count passes its limit. The 500
  // parentheses have to be refused earlier, since the renderer counts nested programs and not
  // nested expressions.
  const ErrorCase cases[] = {
      {"unclosed tag", "ab{{name", "unclosed \"{{\" at line 1, column 3"},
      {"unclosed triple", "{{{name}}", "expected \"}}}\" at line 1, column 8"},
      {"tilde inside triple braces", "{{{~name~}}}",
       "misplaced \"~\": a triple-brace tag strips white space as \"{{~{x}~}}\" at line 1, column 4"},
      {"tilde inside triple close", "{{{name~}}}",
       "misplaced \"~\": a triple-brace tag strips white space as \"{{~{x}~}}\" at line 1, column 8"},
      {"unclosed comment", "x {{!-- never", "unclosed comment \"{{!--\" at line 1, column 3"},
      {"unclosed block", "x\n  {{#if flag}}y", "unclosed block \"{{#if}}\" at line 2, column 3"},
      {"unclosed raw block", "{{{{raw}}}}x", "unclosed raw block \"raw\" at line 1, column 1"},
      {"mismatched close", "{{#if flag}}y{{/each}}", "\"{{/each}}\" does not close \"{{#if}}\" at line 1, column 14"},
      {"stray close", "é{{/if}}", "\"{{/if}}\" closes no block at line 1, column 2"},
      {"stray else", "{{else}}", "\"{{else}}\" outside a block at line 1, column 1"},
      {"second else", "{{#if a}}{{else}}{{else}}{{/if}}", "a second \"{{else}}\" in one block at line 1, column 18"},
      {"empty tag", "{{ }}", "empty expression at line 1, column 1"},
      {"bad hash", "{{lookup a=}}", "expected a value at line 1, column 11"},
      {"bad character", "{{a;b}}", "unexpected character ';' at line 1, column 4"},
      {"unterminated string", "{{eq \"web}}", "unterminated string at line 1, column 6"},
      {"unclosed paren", "{{not (eq 1 2}}", "unclosed \"(\" at line 1, column 7"},
      {"bad path", "{{a.this}}", "invalid path \"a.this\" at line 1, column 3"},
      {"unknown decorator", "{{#*foo}}{{/foo}}", "unknown decorator \"foo\" at line 1, column 1"},
      {"missing helper", "{{shout name}}", "missing helper \"shout\" at line 1, column 3"},
      {"missing block helper", "{{#shout name}}x{{/shout}}", "missing helper \"shout\" at line 1, column 4"},
      {"helper arity", "{{eq 1}}", "helper \"eq\" failed at line 1, column 3: expects 2 parameters, got 1"},
      {"helper type", "{{#if (gt name 1)}}x{{/if}}",
       "helper \"gt\" failed at line 1, column 8: can only compare two numbers or two texts"},
      {"len of number", "{{len port}}", "helper \"len\" failed at line 1, column 3: expects an array, an object or a text"},
      {"each without list", "{{#each}}x{{/each}}", "helper \"each\" failed at line 1, column 4: expects 1 parameter, got 0"},
      {"block helper inline", "{{if flag}}", "helper \"if\" can only be used as a block at line 1, column 3"},
      {"unknown partial", "{{> nope}}", "partial \"nope\" not found at line 1, column 1"},
      {"recursive partial", "{{#*inline \"a\"}}{{> a}}{{/inline}}{{> a}}", "template nested too deeply"},
      {"deep nesting", "{{not " + std::string(500, '(') + "flag" + std::string(500, ')') + "}}",
       "template nested too deeply"},
  };
  const TemplateEngine engine;
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<std::string> out = engine.render(c.text, context());
    ASSERT_FALSE(out.ok()) << out.value();
    EXPECT_EQ(out.error().kind(), ErrorKind::Template);
    // Compares only as many characters as the expectation has, so a row may leave out the tail of
    // a message; a message shorter than expected still fails.
    EXPECT_EQ(out.error().message().substr(0, std::string_view(c.message).size()), c.message);
  }
}

TEST(TemplateEngine, LogHelperLogsItsParametersAtTheGivenLevel) {
  log::CaptureSink sink;
  // The first tag gives no level and so logs at Info; its parameters are joined by single spaces,
  // so the text port, the value 8080 and true become one line. The second sets the level through a
  // hash argument, which is not part of the message.
  const Result<std::string> out = TemplateEngine().render(
      "{{log \"port\" port flag}}{{log \"careful\" level=\"warn\"}}", context());
  ASSERT_TRUE(out.ok()) << out.error().to_string();
  EXPECT_EQ(out.value(), "");
  EXPECT_TRUE(sink.contains(log::Level::Info, "port 8080 true"));
  EXPECT_TRUE(sink.contains(log::Level::Warn, "careful"));
}

}  // namespace
}  // namespace zorvane::templating
