#include "zorvane/reconciler/output/output_copier.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <utility>
#include <vector>

#include "support/copier_thread.h"
#include "support/run_async.h"
#include "support/temp_dir.h"
#include "zorvane/log/log.h"

namespace zorvane::reconciler {
namespace {

namespace fs = std::filesystem;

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
    EXPECT_EQ(assemble(c.chunks), c.out) << ::testing::PrintToString(c.chunks);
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

// A line that no line feed ends (a prompt) waits for its end only until the
// service goes quiet; what comes after continues it, so the log's bytes are
// those of a copy that had waited. A held carriage return or an unfinished
// character stays held.
TEST(CopyOutput, APromptReachesTheLogOnceTheServiceIsQuietAndItsLineGoesOnWhole) {
  testing::TempDir dir;
  testing::CopierThread copier(RotatingLog(dir / "stdout.log", {}), "start\nre");
  const auto logged = [&] { return testing::read_file(dir / "stdout.log"); };

  copier.send("ady> ");
  EXPECT_TRUE(testing::wait_until([&] { return logged() == "start\nready> "; })) << logged();
  copier.send("yes\r\nmore \xE2\x82");
  EXPECT_TRUE(testing::wait_until([&] { return logged() == "start\nready> yes\nmore "; })) << logged();
  copier.send("\xAC\r");
  EXPECT_TRUE(testing::wait_until([&] { return logged() == "start\nready> yes\nmore \xE2\x82\xAC"; })) << logged();
  copier.send("\n");
  copier.close();
  EXPECT_EQ(logged(), "start\nready> yes\nmore \xE2\x82\xAC\n");
}

// A full disk, played by a log whose writes fail with ENOSPC while `full` is
// set: the copier keeps draining, drops what it cannot write, says so once
// per episode (with the count when the episode ends) and writes again as
// soon as the disk takes bytes.
TEST(CopyOutput, DropsWhatAFullDiskRefusesAndWritesAgainOnceItTakesBytes) {
  testing::TempDir dir;
  std::atomic<bool> full{false};
  std::atomic<size_t> refused{0};
  LogFileCalls calls;
  calls.write = [&](int fd, const char* data, size_t size) -> ssize_t {
    if (full) {
      refused += size;
      errno = ENOSPC;
      return -1;
    }
    return ::write(fd, data, size);
  };
  log::CaptureSink sink;
  testing::CopierThread copier(RotatingLog(dir / "stdout.log", {}, calls));
  const auto send = [&](std::string_view text) { copier.send(text); };
  const auto logged = [&] { return testing::read_file(dir / "stdout.log"); };

  send("a\n");
  EXPECT_TRUE(testing::wait_until([&] { return logged() == "a\n"; }));
  for (const auto& [lost, kept] : {std::pair<std::string, std::string>{"bb\nccc\n", "d\n"}, {"ee\n", "f\n"}}) {
    full = true;
    refused = 0;
    send(lost);
    EXPECT_TRUE(testing::wait_until([&] { return refused == lost.size(); }));
    full = false;
    const std::string before = logged();
    send(kept);
    EXPECT_TRUE(testing::wait_until([&] { return logged() == before + kept; }));
    // The line comes after the write that ends the episode: waited for, not
    // read at once.
    EXPECT_TRUE(testing::wait_until([&] {
      return sink.contains(log::Level::Info, "Writing to stdout log again; " + std::to_string(lost.size()) +
                                                 " bytes of output were dropped");
    }));
  }
  full = true;
  refused = 0;
  send("lost at the end\n");
  EXPECT_TRUE(testing::wait_until([&] { return refused == 16; }));
  copier.close();
  EXPECT_EQ(logged(), "a\nd\nf\n");
  EXPECT_EQ(sink.count(log::Level::Warn, "Failed to write to stdout log: No space left on device"), 3u);
  EXPECT_TRUE(sink.contains(log::Level::Info, "16 bytes of stdout output were dropped"));
}

// Plain appends are written by the copier itself, a write that crosses the
// limit goes to the blocking pool to rotate: the lines still reach the files
// whole (split only where the limit falls), in order, and nothing after a
// rotation lands in the file that was rotated away.
TEST(CopyOutput, KeepsEveryLineInOrderAcrossRotations) {
  testing::TempDir dir;
  const fs::path log_path = dir / "stdout.log";
  testing::CopierThread copier(RotatingLog(log_path, {12, 3}));

  const auto files = [&] {
    std::string all;
    for (const char* suffix : {".2", ".1", ""}) {
      fs::path p = log_path;
      p += suffix;
      if (fs::exists(p)) all += testing::read_file(p);
    }
    return all;
  };
  std::string sent;
  for (const std::string line : {"one\n", "two\n", "three\n", "four\n", "five\n", "six\n"}) {
    copier.send(line);
    sent += line;
    // Each line is its own write: waited for before the next is sent.
    ASSERT_TRUE(testing::wait_until([&] { return files() == sent; })) << files();
  }
  copier.close();
  EXPECT_EQ(testing::read_file(log_path.string() + ".2"), "one\ntwo\nthre");
  EXPECT_EQ(testing::read_file(log_path.string() + ".1"), "e\nfour\nfive\n");
  EXPECT_EQ(testing::read_file(log_path), "six\n");
}

}  // namespace
}  // namespace zorvane::reconciler
