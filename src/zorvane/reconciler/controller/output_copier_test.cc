#include "zorvane/reconciler/controller/output_copier.h"

#include <gtest/gtest.h>

#include <vector>

namespace zorvane::reconciler {
namespace {

const std::string R = "\xEF\xBF\xBD";

std::string assemble(const std::vector<std::string>& chunks, size_t max_held = 8192) {
  LineAssembler lines(max_held);
  std::string out;
  for (const std::string& c : chunks) lines.feed(c, out);
  lines.finish(out);
  return out;
}

TEST(LineAssembler, WritesLinesAsTextWithOneLineFeed) {
  struct Case {
    std::vector<std::string> chunks;
    std::string out;
  };
  const Case cases[] = {
      {{"a\r\nb"}, "a\nb\n"},                      // the last line without a line feed still counts
      {{"a\r", "\nb\n"}, "a\nb\n"},                // "\r\n" split between reads
      {{"a\r\r\n"}, "a\r\n"},                      // only the carriage return just before the line feed goes
      {{"b\r"}, "b\r\n"},                          // a carriage return at the end is text
      {{"\n\n"}, "\n\n"},
      {{""}, ""},
      {{"x\xFFy\nz\n"}, "x" + R + "y\nz\n"},       // invalid bytes replaced, copying goes on
      {{"\xE2\x82", "\xAC\n"}, "\xE2\x82\xAC\n"},  // a character split between reads
      {{"tail\xE2\x82"}, "tail" + R + "\n"},       // a character cut off by the end of the stream
  };
  for (const Case& c : cases) {
    EXPECT_EQ(assemble(c.chunks), c.out) << testing::PrintToString(c.chunks);
  }
}

TEST(LineAssembler, AnySplitOfTheInputGivesTheSameLog) {
  const std::string input =
      "h\xC3\xA9llo\r\nw\xF0\x9F\x98\x80rld\xFF\r\r\n\xED\xA0\x80 x\n" + std::string(40, 'L') + "\r\nlast\xE2\x82";
  const std::string whole = assemble({input});
  EXPECT_EQ(whole, "h\xC3\xA9llo\nw\xF0\x9F\x98\x80rld" + R + "\r\n" + R + R + R + " x\n" + std::string(40, 'L') +
                       "\nlast" + R + "\n");
  // Every cut into two reads, and every read size with a small hold limit
  // (which hands long lines out in pieces), must give the same bytes.
  for (size_t cut = 0; cut <= input.size(); ++cut) {
    EXPECT_EQ(assemble({input.substr(0, cut), input.substr(cut)}), whole) << "cut at " << cut;
  }
  for (size_t step = 1; step <= 9; ++step) {
    for (size_t held = 1; held <= 6; ++held) {
      std::vector<std::string> chunks;
      for (size_t i = 0; i < input.size(); i += step) chunks.push_back(input.substr(i, step));
      EXPECT_EQ(assemble(chunks, held), whole) << "step " << step << " held " << held;
    }
  }
}

}  // namespace
}  // namespace zorvane::reconciler
