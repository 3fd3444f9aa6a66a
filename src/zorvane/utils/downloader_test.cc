/*
 * Runs the downloader against an HTTP server on loopback that serves canned replies by path, and
 * checks the decoded text, the error texts and what is left on disk. A reply can stall in its head
 * or its body, which holds the transfer open until its timeout or its cancel flag ends it. Tests
 * that act during a transfer do so from a second thread, since the download call blocks its own,
 * and they join that thread before judging the outcome. The last test calls the charset functions
 * directly, without a server.
 */
#include "zorvane/utils/downloader.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "support/loopback_http_server.h"
#include "support/temp_dir.h"
#include "zorvane/utils/charset.h"

namespace zorvane {
namespace {

using testing::CannedResponse;
using testing::LoopbackHttpServer;
using namespace std::chrono_literals;

CannedResponse ok(std::string content_type, std::string body) {
  CannedResponse r;
  // An empty type leaves the header out altogether, which is how the "/none" route gets a reply
  // with no Content-Type.
  if (!content_type.empty()) r.headers.emplace_back("Content-Type", std::move(content_type));
  r.body = std::move(body);
  return r;
}

CannedResponse status(int code, std::string reason) {
  CannedResponse r;
  r.status = code;
  r.reason = std::move(reason);
  // The exact error texts compared below leave no room for this body; for a success code such as
  // 299 it is the text that comes back.
  r.body = "should not be read";
  return r;
}

// The location may be a path on the same server or a URL of another scheme; the tests use both,
// the second to see it refused.
CannedResponse redirect(std::string location) {
  CannedResponse r;
  r.status = 302;
  r.reason = "Found";
  r.headers.emplace_back("Location", std::move(location));
  return r;
}

// The charset comes from a byte order mark first, then from the header's label, and is UTF-8 when
// neither gives a usable one. Bytes that do not decode become U+FFFD instead of failing the
// download.
TEST(Downloader, DecodesTextByTheDeclaredCharset) {
  LoopbackHttpServer server;
  server.route("/json", ok("application/json", "{\"a\":\"\xC3\xA9\"}"));
  // The length is given because the text holds NUL bytes, at which a plain literal would be cut to
  // "h".
  server.route("/utf16", ok("text/plain; charset=utf-16le", std::string("h\0i\0", 4)));
  server.route("/latin1", ok("text/plain; charset=\"ISO-8859-1\"", "caf\xE9 \x80"));
  server.route("/bom", ok("text/plain", "\xEF\xBB\xBFx"));
  // The mark contradicts the label: FF FE means UTF-16LE, so the four bytes decode to "y" although
  // the header says utf-8.
  server.route("/bom16", ok("text/plain; charset=utf-8", std::string("\xFF\xFEy\0", 4)));
  // The literal is split because b is a hex digit and would otherwise be read as part of the \xFF
  // escape.
  server.route("/bad", ok("text/plain", "a\xFF" "b"));
  server.route("/unknown", ok("text/plain; charset=no-such-set", "\xC3\xA9"));
  // Without its slash this is no media type, so the latin1 label is ignored. Had it been honoured,
  // the two bytes would have become two characters instead of one.
  server.route("/garbled", ok("text plain; charset=latin1", "\xC3\xA9"));
  server.route("/none", ok("", "plain"));
  server.route("/empty", status(204, "No Content"));
  // A 2xx code without a registered meaning is still a success, and its body is returned.
  server.route("/unregistered", status(299, "Whatever"));
  server.route("/moved", redirect("/json"));
  struct Case {
    const char* path;
    std::string text;
  };
  const Case cases[] = {
      {"/json", "{\"a\":\"\xC3\xA9\"}"},
      {"/utf16", "hi"},
      {"/latin1", "caf\xC3\xA9 \xE2\x82\xAC"},  // the label means windows-1252
      {"/bom", "x"},
      {"/bom16", "y"},
      {"/bad", "a\xEF\xBF\xBD" "b"},
      {"/unknown", "\xC3\xA9"},
      {"/garbled", "\xC3\xA9"},
      {"/none", "plain"},
      {"/empty", ""},
      {"/unregistered", "should not be read"},
      {"/moved", "{\"a\":\"\xC3\xA9\"}"},
  };
  auto d = Downloader::with_timeout(5s);
  ASSERT_TRUE(d.ok()) << d.error();
  for (const Case& c : cases) {
    auto r = d.value().download_text_blocking(server.url(c.path));
    ASSERT_TRUE(r.ok()) << c.path << ": " << r.error();
    EXPECT_EQ(r.value(), c.text) << c.path;
  }
  const auto heads = server.requests();
  ASSERT_FALSE(heads.empty());
  // The leading line break ties the match to the start of a header line, so a longer header name
  // ending in "Accept" would not pass.
  EXPECT_NE(heads[0].find("\r\nAccept: */*"), std::string::npos) << heads[0];
  EXPECT_EQ(heads[0].find("User-Agent"), std::string::npos) << heads[0];
}

// The redirect's body is 33 bytes long and the final one 11, so a length or a chunk taken from the
// wrong response shows up at once.
TEST(Downloader, SizedSinkLearnsTheFinalResponsesAnnouncedLength) {
  LoopbackHttpServer server;
  CannedResponse moved = redirect("/to");
  moved.body = "a redirect body of its own length";
  server.route("/from", moved);
  server.route("/to", ok("application/octet-stream", "hello world"));
  auto d = Downloader::create();
  ASSERT_TRUE(d);
  std::string body;
  std::vector<std::optional<std::uint64_t>> announced;
  auto r = d->get_sized(server.url("/from"), [&](std::string_view chunk, std::optional<std::uint64_t> total,
                                                 std::string&) {
    body.append(chunk);
    announced.push_back(total);
    return true;
  });
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(body, "hello world");
  // Without this check the loop below would pass when the sink had never been called.
  ASSERT_FALSE(announced.empty());
  for (const auto& a : announced) EXPECT_EQ(a, std::optional<std::uint64_t>(11));
}

// Status errors are compared by their rendered text, whose reason phrase follows from the code:
// the server sends "Oops" with 500, and the error still says "Internal Server Error".
TEST(Downloader, ReportsEachFailureWithItsText) {
  LoopbackHttpServer server;
  server.route("/404", status(404, "Not Found"));
  server.route("/500", status(500, "Oops"));
  server.route("/599", status(599, "Odd"));
  // The server is allowed to redirect, but not out of HTTP: following this one would read a local
  // file.
  server.route("/to-file", redirect("file:///etc/passwd"));
  CannedResponse slow_body = ok("text/plain", "partial");
  // Here the head arrives and the body stops, so the failure is one of reading the response. With
  // the head stalled as well, it counts as a failed download.
  slow_body.stall_body = true;
  server.route("/slow-body", slow_body);
  CannedResponse slow_head;
  slow_head.stall_headers = true;
  server.route("/slow-head", slow_head);

  // Short, because both stalled routes run until this timeout ends them.
  auto d = Downloader::with_timeout(300ms);
  ASSERT_TRUE(d.ok());
  struct Case {
    std::string url;
    std::string prefix;  // of the rendered error
  };
  const Case cases[] = {
      {server.url("/404"), "Network error: HTTP 404 Not Found from '" + server.url("/404") + "'"},
      {server.url("/500"), "Network error: HTTP 500 Internal Server Error from '" + server.url("/500") + "'"},
      {server.url("/599"), "Network error: HTTP 599 <unknown status code> from '" + server.url("/599") + "'"},
      {server.url("/to-file"), "Network error: Failed to download from '" + server.url("/to-file") + "': "},
      {server.url("/slow-body"), "Network error: Failed to read response from '" + server.url("/slow-body") + "': "},
      {server.url("/slow-head"), "Network error: Failed to download from '" + server.url("/slow-head") + "': "},
      {"file:///etc/passwd", "Network error: Failed to download from 'file:///etc/passwd': "},
      {"ftp://127.0.0.1/x", "Network error: Failed to download from 'ftp://127.0.0.1/x': "},
      {"/etc/passwd", "Network error: Failed to download from '/etc/passwd': "},
  };
  for (const Case& c : cases) {
    auto r = d.value().download_text_blocking(c.url);
    ASSERT_FALSE(r.ok()) << c.url;
    EXPECT_EQ(r.error().kind(), ErrorKind::Network);
    // rfind with position 0 can match only at the start, so a result of 0 means "starts with".
    EXPECT_EQ(r.error().to_string().rfind(c.prefix, 0), 0u) << r.error();
    // A prefix ending in a space stops just before the cause, whose wording is left open but which
    // must not be empty.
    if (c.prefix.back() == ' ') {
      EXPECT_GT(r.error().to_string().size(), c.prefix.size()) << "cause missing";
    }
  }
  // An exact status message: nothing follows the quoted URL.
  EXPECT_EQ(d.value().download_text_blocking(server.url("/404")).error().to_string(),
            "Network error: HTTP 404 Not Found from '" + server.url("/404") + "'");
}

// A connection that gets no socket (this process holds as many files as its
// limit allows) says why; libcurl itself says only that it could not connect.
TEST(Downloader, AConnectionWithoutASocketSaysWhy) {
  auto d = Downloader::with_timeout(5s);
  ASSERT_TRUE(d.ok());
  // Refused (nothing listens on port 1), with libcurl loaded now, not below.
  ASSERT_FALSE(d.value().download_text_blocking("http://127.0.0.1:1/").ok());
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  // The system hands out the lowest free descriptor number. If that is 7, then 0 to 6 are all in
  // use, and a limit of 7 leaves no number for a new socket.
  const int lowest_free = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(lowest_free, 0);
  ::close(lowest_free);
  // Only the soft limit drops. The hard limit keeps its value, as an unprivileged process could
  // not raise it again afterwards.
  const rlimit none_left{static_cast<rlim_t>(lowest_free), before.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none_left), 0);
  auto r = d.value().download_text_blocking("http://127.0.0.1:1/");
  // Restored before the result is judged: a failed assertion leaves the test at once, and the
  // tests after it would then run without descriptors.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
  ASSERT_FALSE(r.ok());
  // The expected text is built from EMFILE, so it follows the wording of the C library in use.
  EXPECT_NE(r.error().to_string().find(
                "(cannot open a socket: " + std::error_code(EMFILE, std::system_category()).message() + ")"),
            std::string::npos)
      << r.error();
}

TEST(Downloader, CancellationAbandonsAStalledTransfer) {
  LoopbackHttpServer server;
  CannedResponse slow = ok("text/plain", "x");
  slow.stall_body = true;
  server.route("/slow", slow);
  // Far longer than the 100 ms until the flag is raised, so that the flag and not the timeout ends
  // the transfer.
  auto d = Downloader::with_timeout(60s);
  std::atomic<bool> cancel{false};
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    cancel = true;
  });
  auto r = d.value().download_text_blocking(server.url("/slow"), &cancel);
  // Joined before the first assertion, since returning with a joinable thread would terminate the
  // process.
  canceller.join();
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().to_string().find("cancelled"), std::string::npos) << r.error();
}

// The names in a directory, sorted.
std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename());
  // Directory iteration has no specified order, so the names are sorted to make the lists
  // comparable.
  std::sort(names.begin(), names.end());
  return names;
}

// Each failure is tried twice, first with no target present and then over an existing one, which
// must keep its content.
TEST(DownloaderToFile, AFailedTransferLeavesTheTargetAsItWasAndNoTemporaryFile) {
  LoopbackHttpServer server;
  server.route("/404", status(404, "Not Found"));
  server.route("/599", status(599, "Odd"));
  server.route("/to-file", redirect("file:///etc/passwd"));
  // The bytes that arrive before the stall go into the temporary file, so this case has written
  // data to clean up, not just an empty file.
  CannedResponse slow_body = ok("application/gzip", std::string(100000, 'x'));
  slow_body.stall_body = true;
  server.route("/slow-body", slow_body);
  server.route("/good", ok("application/gzip", "new body"));

  testing::TempDir dir;
  const std::filesystem::path target = dir / "app.tar.gz";
  auto d = Downloader::with_timeout(300ms);
  ASSERT_TRUE(d.ok());
  struct Case {
    std::string path;
    std::string error;  // exact, or a prefix when it ends in ": "
  };
  const Case cases[] = {
      {"/404", "Network error: HTTP 404 Not Found from '" + server.url("/404") + "'"},
      {"/599", "Network error: HTTP 599 <unknown status code> from '" + server.url("/599") + "'"},
      {"/to-file", "Network error: Failed to download from '" + server.url("/to-file") + "': "},
      {"/slow-body", "Network error: Failed to read response from '" + server.url("/slow-body") + "': "},
  };
  for (const bool existing : {false, true}) {
    if (existing) testing::write_file(target, "old body");
    for (const Case& c : cases) {
      Result<void> r = d.value().download_to_file_blocking(server.url(c.path), target);
      ASSERT_FALSE(r.ok()) << c.path;
      if (c.error.ends_with(": ")) {
        EXPECT_TRUE(r.error().to_string().starts_with(c.error)) << r.error();
      } else {
        EXPECT_EQ(r.error().to_string(), c.error);
      }
      // Listing the whole directory catches a leftover temporary file whatever its generated name
      // is.
      EXPECT_EQ(names_in(dir.path()), existing ? std::vector<std::string>{"app.tar.gz"} : std::vector<std::string>{})
          << c.path;
    }
    if (existing) {
      EXPECT_EQ(testing::read_file(target), "old body");
    }
  }
  // The second round left "old body" in place, so this success also shows that an existing target
  // is replaced.
  ASSERT_TRUE(d.value().download_to_file_blocking(server.url("/good"), target).ok());
  EXPECT_EQ(testing::read_file(target), "new body");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"app.tar.gz"});

  // A regular file stands where the directory should be, so creating the temporary file fails
  // before any request is sent. The error names the target the caller asked for, not the temporary
  // file.
  testing::write_file(dir / "not-a-dir", "");
  Result<void> unwritable = d.value().download_to_file_blocking(server.url("/good"), dir / "not-a-dir" / "x.zip");
  ASSERT_FALSE(unwritable.ok());
  EXPECT_EQ(unwritable.error().kind(), ErrorKind::FileSystem);
  EXPECT_EQ(unwritable.error().path(), dir / "not-a-dir" / "x.zip");
}

TEST(DownloaderToFile, TheBodyGoesToDiskWhileItArrives) {
  // 24 MiB: the whole body except its announced last byte reaches the disk
  // while the transfer is still open, so it is not held in memory first.
  const std::string body(24 << 20, 'z');
  LoopbackHttpServer server;
  server.route("/big", ok("application/zip", body));
  CannedResponse stalled = ok("application/zip", body);
  stalled.stall_body = true;
  server.route("/big-stalled", stalled);

  testing::TempDir dir;
  auto d = Downloader::with_timeout(60s);
  std::atomic<bool> cancel{false};
  std::atomic<bool> seen_on_disk{false};
  std::thread watcher([&] {
    // Less than the transfer's 60 s timeout, so if the file never fills up the test still ends by
    // cancellation and fails on seen_on_disk.
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    while (!seen_on_disk && std::chrono::steady_clock::now() < give_up) {
      std::error_code ec;
      for (const auto& e : std::filesystem::directory_iterator(dir.path(), ec)) {
        // If the file vanishes between listing and query, file_size reports an error and returns
        // the largest value, which is no match, instead of throwing.
        if (e.path().extension() == ".part" && e.file_size(ec) == body.size()) seen_on_disk = true;
      }
      std::this_thread::sleep_for(5ms);
    }
    // Reached whether or not the file was seen. The stalled download on the main thread returns
    // because of this.
    cancel = true;
  });
  Result<void> r = d.value().download_to_file_blocking(server.url("/big-stalled"), dir / "big.zip", &cancel);
  watcher.join();
  EXPECT_TRUE(seen_on_disk);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().to_string().find("cancelled"), std::string::npos) << r.error();
  // Cancellation removes the temporary file although it already held the whole 24 MiB.
  EXPECT_TRUE(names_in(dir.path()).empty());

  ASSERT_TRUE(d.value().download_to_file_blocking(server.url("/big"), dir / "big.zip").ok());
  EXPECT_EQ(std::filesystem::file_size(dir / "big.zip"), body.size());
  EXPECT_EQ(testing::read_file(dir / "big.zip"), body);
}

// A transfer's descriptors (its connection, the file it writes) are
// close-on-exec, so a child spawned while it runs inherits none of them.
TEST(DownloaderToFile, ItsConnectionAndFileAreCloseOnExec) {
  LoopbackHttpServer server;
  CannedResponse stalled = ok("application/zip", std::string(1 << 16, 'z'));
  stalled.stall_body = true;
  server.route("/stalled", stalled);
  testing::TempDir dir;
  auto d = Downloader::with_timeout(60s);
  std::atomic<bool> cancel{false};
  std::vector<std::string> inherited;
  // Neither this nor the list above is atomic: the watcher alone touches them until it is joined.
  int checked = 0;
  std::thread watcher([&] {
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    while (checked < 2 && std::chrono::steady_clock::now() < give_up) {
      // Every pass starts afresh, so the connection and the file have to be seen open in the same
      // pass and neither is counted twice.
      checked = 0;
      inherited.clear();
      std::error_code ec;
      for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        const int fd = std::stoi(e.path().filename().string());
        std::error_code link_ec;
        // The link of a socket reads "socket:[number]" and that of a file is its path. A
        // descriptor closed since the listing gives an empty string and is skipped.
        const std::string target = std::filesystem::read_symlink(e.path(), link_ec).string();
        sockaddr_in peer{};
        socklen_t size = sizeof peer;
        // The client's end of the connection (the server's ends are the
        // test server's own), and the partial file.
        const bool client = target.starts_with("socket:") &&
                            ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) == 0 &&
                            peer.sin_family == AF_INET && ntohs(peer.sin_port) == server.port();
        // The file carries this ending only until it is renamed, and the stalled body keeps it
        // from getting that far.
        const bool part = target.ends_with(".part");
        if (!client && !part) continue;
        ++checked;
        const int flags = ::fcntl(fd, F_GETFD);
        // A descriptor whose flags cannot be read is reported too, rather than passed over.
        if (flags < 0 || (flags & FD_CLOEXEC) == 0) inherited.push_back(target);
      }
      std::this_thread::sleep_for(5ms);
    }
    cancel = true;
  });
  (void)d.value().download_to_file_blocking(server.url("/stalled"), dir / "x.zip", &cancel);
  watcher.join();
  // Exactly one connection and one file; a further matching descriptor would fail here as well.
  EXPECT_EQ(checked, 2);
  // The message is evaluated only when the expectation fails, so front() is not called on an empty
  // list.
  EXPECT_TRUE(inherited.empty()) << inherited.front();
}

// The parameter name matches in any case and may follow other parameters. The value loses its
// quotes but keeps its case.
TEST(Charset, TakesTheCharsetParameterOfAMediaType) {
  struct Case {
    const char* header;
    std::optional<std::string> charset;
  };
  const Case cases[] = {
      {"text/plain; charset=utf-16le", "utf-16le"},
      {"text/plain;charset=\"Shift_JIS\"", "Shift_JIS"},
      {"text/html; q=1; CHARSET=koi8-r", "koi8-r"},
      {"application/json", std::nullopt},
      {"application/json;", std::nullopt},
      {"", std::nullopt},
      {"json", std::nullopt},
      {"text/plain; charset", std::nullopt},
      {"text/plain; charset=\xC3\xA9", std::nullopt},  // not visible ASCII
  };
  for (const Case& c : cases) EXPECT_EQ(charset_of_content_type(c.header), c.charset) << c.header;
  EXPECT_EQ(decode_text("\x82\xA0", "shift_jis"), "\xE3\x81\x82");  // あ
  EXPECT_EQ(decode_text("\xC1", "KOI8-R"), "\xD0\xB0");             // а
  // The length is given because the text begins with a NUL byte, which would otherwise end it.
  EXPECT_EQ(decode_text(std::string("\0a", 2), "utf-16be"), "a");
  // The Encoding Standard maps this label to its replacement decoder, which turns any non-empty
  // input into a single U+FFFD.
  EXPECT_EQ(decode_text("x", "iso-2022-kr"), "\xEF\xBF\xBD");
}

}  // namespace
}  // namespace zorvane
