// The agent's registration files: the property list byte for byte and the
// systemd unit, with the paths that would break each format.
#include <gtest/gtest.h>

#include <sstream>

#include "desktop/core/launchd_manager.h"
#include "desktop/core/systemd_manager.h"

namespace zorvane::desktop {
namespace {

// std::getline drops the newline, and a newline at the very end adds no empty last element. The
// line counts below therefore cannot show whether the text ends in a newline.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The size and the last eight bytes are checked on the raw text, so a newline after the closing
// tag would fail even though split_lines would hide it. Indexes count from zero: lines[8] is the
// ninth line, which holds the program path.
TEST(PropertyList, PlaceholderGivesThe668ByteTemplate) {
  const std::string plist = agent_property_list("com.qdz.zorvane", "BINARY_PATH_PLACEHOLDER");
  EXPECT_EQ(plist.size(), 668u);
  EXPECT_EQ(plist.substr(plist.size() - 8), "</plist>");
  const auto lines = split_lines(plist);
  // Has to be an ASSERT: with fewer lines the indexing below would run past the end of the vector.
  ASSERT_EQ(lines.size(), 24u);
  EXPECT_EQ(lines[0], R"(<?xml version="1.0" encoding="UTF-8"?>)");
  EXPECT_EQ(lines[1],
            R"(<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">)");
  EXPECT_EQ(lines[5], "    <string>com.qdz.zorvane</string>");
  EXPECT_EQ(lines[8], "        <string>BINARY_PATH_PLACEHOLDER</string>");
  EXPECT_EQ(lines[12], "        <string>7333</string>");
  EXPECT_EQ(lines[15], "    <true/>");
  EXPECT_EQ(lines[18], "    <key>AssociatedBundleIdentifiers</key>");
  EXPECT_EQ(lines[20], "        <string>com.qdz.zorvane</string>");
}

// XML reserves & and < in text, so a path that holds them must arrive as entities or the property
// list would no longer parse.
TEST(PropertyList, PathGoesIntoLineNineEscapedWhereXmlNeedsIt) {
  struct Case {
    std::string path;
    std::string line9;
  };
  const std::vector<Case> cases = {
      {"/Applications/Zorvane.app/Contents/MacOS/zorvane",
       "        <string>/Applications/Zorvane.app/Contents/MacOS/zorvane</string>"},
      {"/Users/a&b/<x>/zorvane", "        <string>/Users/a&amp;b/&lt;x&gt;/zorvane</string>"},
  };
  for (const auto& c : cases) {
    const std::string plist = agent_property_list("com.qdz.zorvane", c.path);
    const auto lines = split_lines(plist);
    ASSERT_EQ(lines.size(), 24u) << c.path;
    EXPECT_EQ(lines[8], c.line9);
    // Everything but line 9 is the template's.
    const std::string templ = agent_property_list("com.qdz.zorvane", "BINARY_PATH_PLACEHOLDER");
    auto tlines = split_lines(templ);
    // With only the ninth line swapped, comparing the whole vectors proves that a path changes
    // nothing else, not even the number of lines.
    tlines[8] = c.line9;
    EXPECT_EQ(lines, tlines);
  }
  // An ordinary path: the template with the placeholder replaced, nothing else.
  const std::string ordinary = "/Applications/Zorvane.app/Contents/MacOS/zorvane";
  // The placeholder has 23 characters and this path 48, so the expected size is 668 - 23 + 48 =
  // 693.
  EXPECT_EQ(agent_property_list("com.qdz.zorvane", ordinary).size(),
            668u - std::string("BINARY_PATH_PLACEHOLDER").size() + ordinary.size());
}

// The unit is compared as a whole, so the order of sections, each setting and the final newline
// are all fixed. The arguments need no quoting here and appear joined by single spaces.
TEST(SystemdUnit, RunsTheAgentAndRestartsIt) {
  auto label = ServiceLabel::parse("com.qdz.zorvane");
  ASSERT_TRUE(label);
  auto unit = agent_unit(*label, "/opt/zorvane/zorvane", {"run", "--api-enabled", "--api-port", "7333"});
  ASSERT_TRUE(unit) << unit.error();
  EXPECT_EQ(*unit,
            "[Unit]\n"
            "Description=Zorvane agent (com.qdz.zorvane)\n"
            "\n"
            "[Service]\n"
            "Type=simple\n"
            "ExecStart=/opt/zorvane/zorvane run --api-enabled --api-port 7333\n"
            "Restart=always\n"
            "RestartSec=1\n"
            "TimeoutStopSec=90\n"
            "LimitNOFILE=1024:524288\n"
            "\n"
            "[Install]\n"
            "WantedBy=default.target\n");
}

// In ExecStart a space separates arguments, % starts a specifier and $ a variable. A path with any
// of these must come out quoted, with % and $ doubled and with quotes and backslashes escaped.
TEST(SystemdUnit, QuotesWhatSystemdWouldOtherwiseSplitOrExpand) {
  auto label = ServiceLabel::parse("com.qdz.zorvane");
  ASSERT_TRUE(label);
  struct Case {
    std::string path;
    std::string exec;  // the ExecStart value up to the first argument
  };
  const std::vector<Case> cases = {
      {"/home/a b/zorvane", R"("/home/a b/zorvane")"},
      {"/home/100%/$HOME/zorvane", R"("/home/100%%/$$HOME/zorvane")"},
      {R"(/home/q"u\o/zorvane)", R"("/home/q\"u\\o/zorvane")"},
  };
  for (const auto& c : cases) {
    auto unit = agent_unit(*label, c.path, {"run"});
    ASSERT_TRUE(unit) << c.path;
    // The trailing " run\n" ties the quoted path to the argument after it and to the end of the
    // line.
    EXPECT_NE(unit->find("ExecStart=" + c.exec + " run\n"), std::string::npos) << *unit;
  }
  // A newline would end the ExecStart line and turn the rest of the path into unit settings, so
  // such a path must give an error, not a unit.
  EXPECT_FALSE(agent_unit(*label, "/home/x\n[Service]\nExecStart=/bin/evil", {"run"}));
}

// The refused labels cover the empty text, a single part, an empty part in the middle and at the
// end, and two characters outside the allowed set.
TEST(ServiceLabel, AcceptsReverseDnsNamesOnly) {
  EXPECT_TRUE(ServiceLabel::parse("com.qdz.zorvane"));
  for (const char* bad : {"", "zorvane", "com..zorvane", "com.qdz.", "com.qdz/zorvane", "com.q dz.x"}) {
    EXPECT_FALSE(ServiceLabel::parse(bad)) << bad;
  }
}

}  // namespace
}  // namespace zorvane::desktop
