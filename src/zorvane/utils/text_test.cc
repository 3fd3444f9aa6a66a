#include "zorvane/text.h"

#include <gtest/gtest.h>

namespace zorvane {
namespace {

TEST(LossyUtf8, ReplacesEachMaximalInvalidSubpartOnce) {
  const std::string R = "\xEF\xBF\xBD";
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"h\xC3\xA9llo", "h\xC3\xA9llo"},
      {"a\xFF" "b", "a" + R + "b"},
      {"\xE2\x82", R},                    // truncated 3-byte sequence: one replacement
      {"\xE2\x82" "x", R + "x"},
      {"\xED\xA0\x80", R + R + R},        // surrogate: every byte invalid
      {"\xC0\xAF", R + R},                // overlong
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xF4\x90\x80\x80", R + R + R + R},  // above U+10FFFF
      // Long ASCII runs around the sequences (read a word at a time).
      {"abcdefgh\xE2\x82" "abcdefghijklmnop", "abcdefgh" + R + "abcdefghijklmnop"},
      {"abcdefg\xC3\xA9" "abcdefghijklmnop", "abcdefg\xC3\xA9" "abcdefghijklmnop"},
      {"abcdefghijklmnopqrstuvwxyz012345\xFF", "abcdefghijklmnopqrstuvwxyz012345" + R},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(lossy_utf8(c.in), c.out);
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out);
  }
}

TEST(DebugQuoted, EscapesQuotesBackslashesAndControlCharacters) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"Request timed out", R"("Request timed out")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"C:\\dir", R"("C:\\dir")"},
      {"a\nb\tc\rd", R"("a\nb\tc\rd")"},
      {std::string("nul\0", 4), R"("nul\0")"},
      {"esc\x1b del\x7f", R"("esc\u{1b} del\u{7f}")"},
      {"caf\xC3\xA9 'x'", "\"caf\xC3\xA9 'x'\""},
      {"bad\xFF", "\"bad\xEF\xBF\xBD\""},
  };
  for (const Case& c : cases) EXPECT_EQ(debug_quoted(c.in), c.out) << c.in;
}

TEST(DebugList, QuotesEachElementBetweenBrackets) {
  EXPECT_EQ(debug_list({}), "[]");
  EXPECT_EQ(debug_list({"sh", "-c", "echo \"hi\""}), R"(["sh", "-c", "echo \"hi\""])");
}

TEST(UrlWithoutUserinfo, LeavesOutOnlyTheUserInformation) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"http://alice:secret@example.com/m.json", "http://example.com/m.json"},
      {"https://token@127.0.0.1:8443", "https://127.0.0.1:8443"},
      {"http://a:b@c@host/x?y=1", "http://host/x?y=1"},   // the last "@" of the authority ends it
      {"http://host/p@th?mail=a@b#c@d", "http://host/p@th?mail=a@b#c@d"},  // an "@" after the host stays
      {"http://host", "http://host"},
      {"/etc/manifest.json", "/etc/manifest.json"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(url_without_userinfo(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace zorvane
