/*
 * Checks the navigation rules and the download naming with tables of inputs and expected results,
 * printing the input when a row fails. No web view or file system takes part: URIs are plain
 * strings, and the taken names live in a set that the exists callback looks up.
 */
#include "desktop/app/navigation.h"

#include <gtest/gtest.h>

#include <set>

namespace zorvane::desktop::app {
namespace {

TEST(AppOrigin, SchemeHostAndStartPageComeFromTheWebViewOrigin) {
  EXPECT_EQ(app_scheme(), "zorvane");
  EXPECT_EQ(app_host(), "localhost");
  EXPECT_EQ(app_start_uri(), "zorvane://localhost/");
}

TEST(Navigation, OnlyTheAppsOwnPagesLoadAndUserLinksGoToTheOpener) {
  struct Case {
    const char* uri;
    bool user_asked;
    Navigation expected;
  };
  // One http URL appears with user_asked both true and false, because that flag alone moves it
  // from Refuse to OpenExternally. The foreign blob:, file:, javascript: and data: rows set it to
  // true to show that a user's action does not lift their refusal.
  const Case cases[] = {
      {"zorvane://localhost/", false, Navigation::Allow},
      {"zorvane://localhost", false, Navigation::Allow},
      {"zorvane://localhost/settings?x=1#top", false, Navigation::Allow},
      {"zorvane://localhost.evil.test/", false, Navigation::Refuse},
      {"zorvane://localhost:8080/", false, Navigation::Refuse},
      {"zorvane://localhost@evil.test/", false, Navigation::Refuse},
      {"zorvane://other/", false, Navigation::Refuse},
      {"about:blank", false, Navigation::Allow},
      {"about:srcdoc", false, Navigation::Allow},
      {"about:config", false, Navigation::Refuse},
      {"blob:zorvane://localhost/4f1c-77", false, Navigation::Download},
      {"blob:https://evil.test/4f1c-77", true, Navigation::Refuse},
      {"http://192.168.1.5:8080/", true, Navigation::OpenExternally},
      {"HTTPS://example.test/", true, Navigation::OpenExternally},
      {"http://192.168.1.5:8080/", false, Navigation::Refuse},
      {"https://example.test/", false, Navigation::Refuse},
      {"file:///etc/passwd", true, Navigation::Refuse},
      {"javascript:alert(1)", true, Navigation::Refuse},
      {"data:text/html,<p>x</p>", true, Navigation::Refuse},
      {"", true, Navigation::Refuse},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decide_navigation(c.uri, c.user_asked), c.expected) << c.uri << " user=" << c.user_asked;
  }
}

TEST(DownloadDestination, KeepsTheNameInsideTheDirectoryAndNeverOverwrites) {
  const std::filesystem::path dir = "/home/u/Downloads";
  // With "web-logs.log" and "web-logs (1).log" taken, the counter has to reach 2; "download" is
  // taken so that ".." and "" both end as "download (1)".
  std::set<std::filesystem::path> taken{dir / "web-logs.log", dir / "web-logs (1).log", dir / "download"};
  auto exists = [&](const std::filesystem::path& p) { return taken.count(p) > 0; };
  struct Case {
    const char* suggested;
    const char* expected;
  };
  // The last row loses a newline inside the name and a DEL before the dot, which leaves
  // "line.log".
  const Case cases[] = {
      {"echo-logs-1734.log", "echo-logs-1734.log"},
      {"web-logs.log", "web-logs (2).log"},
      {"../../.bashrc", "bashrc"},
      {"a/b\\c.txt", "c.txt"},
      {"..", "download (1)"},
      {"", "download (1)"},
      {"li\nne\x7f.log", "line.log"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(download_destination(dir, c.suggested, exists), dir / c.expected) << c.suggested;
  }
}

}  // namespace
}  // namespace zorvane::desktop::app
