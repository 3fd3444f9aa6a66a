#include "desktop/app/url_opener.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "support/temp_dir.h"

namespace zorvane::desktop::app {
namespace {

TEST(UrlOpener, OnlyHttpAndHttpsUrlsWithAHostAreOpenable) {
  struct Case {
    const char* url;
    bool openable;
  };
  const Case cases[] = {
      {"http://192.168.1.5:8080", true},
      {"https://example.test/path?q=1", true},
      {"HTTP://localhost:7391/", true},
      {"https://user@example.test", true},
      {"http://[::1]:8080/", true},
      {"http://", false},
      {"https:///path", false},
      {"http://:8080/", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"zorvane://localhost/", false},
      {"ftp://example.test", false},
      {"-http://example.test", false},
      {"http://example.test/a b", false},
      {"http://example.test/\n--flag", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(openable_url(c.url), c.openable) << c.url;
}

// A stand-in opener that writes its arguments, one a line, to the file
// "args", after the targets of the descriptors it holds to "fds".
class RecordingOpener : public ::testing::Test {
 protected:
  void SetUp() override {
    program_ = dir_ / "opener";
    const std::string args = (dir_ / "args").string();
    const std::string fds = (dir_ / "fds").string();
    std::ofstream(program_) << "#!/bin/sh\nfor f in /proc/$$/fd/*; do readlink \"$f\"; done > " << fds << "\n"
                            << "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > " << args << ".tmp && mv " << args
                            << ".tmp " << args << "\n";
    std::filesystem::permissions(program_, std::filesystem::perms::owner_all);
  }
  // The "args" file once written (empty when it is not within the time).
  std::string recorded(std::chrono::seconds within, const char* name = "args") {
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < deadline) {
      std::ifstream in(dir_ / name);
      if (in) return std::string(std::istreambuf_iterator<char>(in), {});
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return "";
  }
  testing::TempDir dir_;
  std::filesystem::path program_;
};

TEST_F(RecordingOpener, HandsTheUrlOverAsItsOneArgument) {
  ProgramUrlOpener opener(program_.string());
  ASSERT_TRUE(opener.open("https://example.test/a?b=c&d=$(id)").ok());
  EXPECT_EQ(recorded(std::chrono::seconds(10)), "https://example.test/a?b=c&d=$(id)\n");
}

// A descriptor the application holds without close-on-exec (a library's
// socket, a listener) must not reach the opener, which may live as long as
// the browser it starts and would keep the port or the connection open.
TEST_F(RecordingOpener, TheOpenerHoldsNoDescriptorOfTheApplication) {
  const int inherited = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(inherited, 0);
  ASSERT_EQ(::listen(inherited, 1), 0);
  ProgramUrlOpener opener(program_.string());
  const Result<void> opened = opener.open("https://example.test/");
  ::close(inherited);
  ASSERT_TRUE(opened.ok());
  ASSERT_FALSE(recorded(std::chrono::seconds(10)).empty());  // "fds" is complete once "args" is there
  const std::string fds = recorded(std::chrono::seconds(1), "fds");
  EXPECT_EQ(fds.find("socket:"), std::string::npos) << fds;
}

TEST_F(RecordingOpener, RefusesOtherUrlsWithoutStartingAnything) {
  ProgramUrlOpener opener(program_.string());
  Result<void> refused = opener.open("file:///etc/passwd");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "Refusing to open file:///etc/passwd: only http and https URLs are opened");
  EXPECT_EQ(recorded(std::chrono::seconds(1)), "");
}

TEST(UrlOpener, AMissingOpenerIsAnError) {
  ProgramUrlOpener opener("/nonexistent/zorvane-opener");
  Result<void> failed = opener.open("https://example.test/");
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.error().message().find("cannot start /nonexistent/zorvane-opener"), std::string::npos);
}

}  // namespace
}  // namespace zorvane::desktop::app
