/*
 * Feeds DownloadProgress fixed chunks and compares the console lines and UI events with exact
 * expectations. The first test uses steps of 3 percent, so the reporting threshold falls between
 * chunks. The second covers an unknown total and a total of zero, each with its own fakes.
 */
#include "desktop/core/updater/progress.h"

#include <gtest/gtest.h>

#include "support/desktop/fakes.h"

namespace zorvane::desktop {
namespace {

TEST(DownloadProgress, ReportsEveryFivePercentAndAtTheEnd) {
  testing::ScriptedUiHost ui;
  testing::RecordingConsole console;
  DownloadProgress progress(ui, console);
  // These chunks reach 990 bytes: 3% is below the threshold, 6% is reported, 9% is not, 12% is.
  // The last report in the loop is at 96%.
  for (int i = 0; i < 33; ++i) progress.on_chunk(30, 1000);
  progress.on_chunk(10, 1000);

  std::vector<std::string> lines;
  std::vector<testing::ScriptedUiHost::Event> events;
  for (int pct = 6; pct <= 96; pct += 6) {
    const int bytes = pct / 3 * 30;
    lines.push_back("Download progress: " + std::to_string(pct) + "% (" + std::to_string(bytes) + "/1000)\n");
    events.push_back({"update-download-progress", R"({"downloaded":)" + std::to_string(bytes) +
                                                      R"(,"percentage":)" + std::to_string(pct) + R"(,"total":1000})"});
  }
  // 100 is only 4 above 96, so this report depends on the special case for 100.
  lines.push_back("Download progress: 100% (1000/1000)\n");
  events.push_back({"update-download-progress", R"({"downloaded":1000,"percentage":100,"total":1000})"});
  EXPECT_EQ(lines.size(), 17u);
  EXPECT_EQ(console.out_lines(), lines);
  EXPECT_EQ(ui.events(), events);
}

TEST(DownloadProgress, UnknownOrZeroLength) {
  testing::ScriptedUiHost ui;
  testing::RecordingConsole console;
  DownloadProgress progress(ui, console);
  progress.on_chunk(100, std::nullopt);
  progress.on_chunk(50, std::nullopt);
  EXPECT_EQ(console.out_lines(), (std::vector<std::string>{"Downloaded: 100 bytes\n", "Downloaded: 150 bytes\n"}));
  EXPECT_TRUE(ui.events().empty());

  testing::ScriptedUiHost ui0;
  testing::RecordingConsole console0;
  DownloadProgress zero(ui0, console0);
  zero.on_chunk(10, 0);
  zero.on_chunk(10, 0);  // 255 again: not 5 above the last report
  EXPECT_EQ(console0.out_lines(), (std::vector<std::string>{"Download progress: 255% (10/0)\n"}));
}

}  // namespace
}  // namespace zorvane::desktop
