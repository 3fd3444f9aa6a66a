/*
 * Runs real servers on loopback ports and compares what a client gets back with tables of expected
 * answers. The fixture owns a runtime for each test and one file tree for the whole suite; its
 * spawn() starts a server and remembers the task, and TearDown() waits for the remembered tasks.
 * Most request tests build rows and hand them to check_rows(), while raw connections serve where
 * the exact bytes or the moment of closing matter. The shared tree must stay as it was built, so
 * tests that write files make a directory of their own. Two tests at the end of the table-driven
 * part call mount_path() and parse_range() directly.
 */
#include "zorvane/reconciler/static_server/static_server.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fcntl.h>

#include <cstdio>
#include <ctime>
#include <functional>

#include "support/fd_count.h"
#include "support/http_client.h"
#include "support/run_async.h"
#include "support/temp_dir.h"
#include "zorvane/http/compression.h"
#include "zorvane/log/log.h"
#include "zorvane/reconciler/static_server/static_file_services.h"
#include "zorvane/runtime/runtime.h"

namespace zorvane::reconciler {
namespace {

using namespace std::chrono_literals;
using testing::HttpReply;
using testing::HttpRequest;
using testing::write_file;

std::string repeat(std::string_view piece, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// The unpacked tree the servers serve, and a secret outside it.
struct Tree {
  testing::TempDir dir;
  testing::TempDir outside;
  // Members are initialised in declaration order, so `dir` has to stay above this line.
  std::filesystem::path root = dir / "extracted";
  std::string index = "<html><body>top index page of the app</body></html>";
  // 24 bytes times 43 gives 1032, and such repetitive text shrinks well, so rows that accept br or
  // gzip can expect an encoded answer.
  std::string app_js = repeat("console.log('zorvane');\n", 43);  // about 1 KiB
  // The eight signature bytes plus 170 times six give 1028 bytes. The repeated part would compress
  // well, so when a row expects no encoding for it, the reason is the content type and not the
  // size or the data.
  std::string png = "\x89PNG\r\n\x1a\n" + repeat("pixels", 170);
  // The range rows depend on this exact size: the last byte is at offset 102399, so a range that
  // starts at 102400 is the first one out of bounds.
  std::string big = repeat("0123456789abcdef", 6400);  // 102400 bytes

  Tree() {
    write_file(root / "index.html", index);
    write_file(root / "assets/app.js", app_js);
    write_file(root / "logo.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"></svg>");
    write_file(root / "image.png", png);
    // Twenty bytes are expected to go out unencoded, while the 46 bytes of logo.svg are expected
    // to be compressed by the directory rows. Keep both sizes when editing these texts, or the
    // rows stop covering the two sides of the size limit.
    write_file(root / "small.txt", "twenty bytes of text");
    write_file(root / "docs/index.html", "<html>the documentation index page</html>");
    std::filesystem::create_directories(root / "empty_dir");
    // This file and the next one tell the two services apart: a request for /a%20b.html must find
    // this one when the path is taken literally and the other one when it is percent-decoded.
    write_file(root / "a%20b.html", "the file whose name holds percent-two-zero");
    write_file(root / "a b.html", "the file whose name holds a space character");
    write_file(root / "style.css", repeat("body { margin: 0 }\n", 10));
    // The two siblings hold plain text and not compressed data, so the body of an answer shows
    // which file was sent. The price is that it cannot be decoded, which check_rows() has to allow
    // for.
    write_file(root / "style.css.gz", "precompressed gzip sibling");
    write_file(root / "style.css.br", "precompressed brotli sibling");
    // Its text differs from the runtime configurations used in the tests, so the body shows
    // whether /config.json came from the configuration or from the tree.
    write_file(root / "config.json", "{\"from\":\"the tree's own file\"}");
    write_file(root / "big.bin", big);
    write_file(outside / "secret.txt", "the secret outside the tree");
    write_file(outside / "dir/index.html", "<html>an index outside the tree</html>");
    // Both targets exist and are readable, so an answer without their text shows that the link was
    // refused and not that there was nothing to read.
    std::filesystem::create_symlink(outside / "secret.txt", root / "escape");
    std::filesystem::create_symlink(outside / "dir", root / "escape_dir");
    // A relative target is resolved from the link's own directory, which gives a name beside
    // `root` that is never created.
    std::filesystem::create_symlink("../outside-link-target", root / "dangling");
    // The link's name has no extension, and the rows expect application/octet-stream for it
    // although its target is a .js file: the type follows the requested name.
    std::filesystem::create_symlink("assets/app.js", root / "inside_link");
  }
};

// Building the tree once for the suite is sound because the tests only read it. The runtime is
// made anew for each test, so a server left over from one test cannot reach into the next.
class StaticServerTest : public ::testing::Test {
 protected:
  StaticServerTest() { rt_.start(); }
  static void SetUpTestSuite() { tree_ = new Tree(); }
  static void TearDownTestSuite() {
    delete tree_;
    tree_ = nullptr;
  }

  // Starts a server on a free loopback port, over the shared tree unless `dir` is given. A failed
  // start is recorded as a test failure and yields an empty handle with port 0, since ASSERT
  // macros cannot be used in a function that returns a value.
  StaticServerHandle spawn(bool spa, std::string root_path, std::map<std::string, std::string> config = {},
                           std::filesystem::path dir = {}) {
    StaticServerConfig c;
    c.service_name = "web";
    c.bind_address = "127.0.0.1";
    c.serve_dir = dir.empty() ? tree_->root : dir;
    c.root_path = std::move(root_path);
    c.runtime_config = std::move(config);
    c.spa_mode = spa;
    auto handle = spawn_static_server(rt_.executor(), c);
    // The streamed text is evaluated only when the check fails, so error() is not called on a good
    // result.
    EXPECT_TRUE(handle.ok()) << handle.error().to_string();
    if (!handle.ok()) return StaticServerHandle();
    // A copy of the task handle stays here after the caller's handle is gone. The caller keeps the
    // sender, so the server still stops when the test drops its handle.
    tasks_.push_back(handle->task);
    return std::move(handle).value();
  }

  // Waits (bounded) for a server task to end; true when it did.
  bool join(const runtime::TaskHandle<void>& task, std::chrono::seconds limit = 10s) {
    // A join that runs out of time comes back with another status, so a server that hangs gives
    // false here and a failed check instead of a stuck test run.
    return testing::run_async(rt_, task.join(limit)).status == runtime::JoinStatus::Completed;
  }

  // Every server of the test has had its signal (its handle is gone): wait
  // for each to end, so that none is cut off by the runtime's end.
  void TearDown() override {
    // GoogleTest calls this after the test body has returned, when the body's local handles have
    // been destroyed and their senders have signalled. Storing a handle in the fixture would break
    // that order, and the wait would run to its limit.
    for (const auto& task : tasks_) EXPECT_TRUE(join(task));
  }

  static Tree* tree_;
  runtime::Runtime rt_{2};
  // Declared after `rt_`, so the task handles are destroyed before the runtime they belong to.
  std::vector<runtime::TaskHandle<void>> tasks_;
};
Tree* StaticServerTest::tree_ = nullptr;

// Gives whole seconds, the resolution of an HTTP date, so the value can be formatted and compared
// with Last-Modified directly. The struct starts zeroed, which makes the result 0 for a path that
// stat cannot read.
std::time_t mtime_of(const std::filesystem::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mtim.tv_sec;
}

// One request and what its answer must be.
struct Row {
  const char* name;
  std::string method;
  std::string path;
  // Complete header lines such as "Range: bytes=0-4", name and value together.
  std::vector<std::string> headers;
  long status;
  std::optional<std::string> content_type;  // nullopt: no such header
  std::optional<std::string> body;          // nullopt: not checked
  std::vector<std::pair<std::string, std::string>> expect_headers = {};  // value "" means "absent"
};

// Sends the rows in order to one server. A wrong status ends this function at that row, since the
// other checks would only add noise; the remaining rows are then not tried. Other mismatches are
// recorded and the loop goes on.
void check_rows(uint16_t port, const std::vector<Row>& rows) {
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    HttpRequest req;
    req.method = row.method;
    req.headers = row.headers;
    const HttpReply reply = testing::http_request(port, row.path, req);
    ASSERT_EQ(reply.status, row.status) << reply.error << " " << reply.body;
    // Checked for each row, so errors, redirects and 304 answers must carry the header too. The
    // value is spelled out instead of taken from kStaticCacheControl, so a change of that constant
    // shows up here as a failure.
    EXPECT_EQ(reply.header("cache-control"), "public, max-age=31536000, immutable");
    if (row.content_type) {
      EXPECT_EQ(reply.header("content-type"), *row.content_type);
    } else {
      // A row without a content type demands that the header is absent; it does not mean that the
      // type is left unchecked.
      EXPECT_FALSE(reply.has("content-type")) << reply.header("content-type");
    }
    if (row.body) {
      const std::string encoding = reply.header("content-encoding");
      std::string body = reply.body;
      // Rows give the body before compression, so an encoded answer is decoded first. Paths with
      // style.css are left as received, because the .br and .gz siblings in the tree hold plain
      // text that no decoder would accept.
      if (encoding == "br" && row.path.find("style.css") == std::string::npos) body = http::brotli_decompress(body);
      if (encoding == "gzip" && row.path.find("style.css") == std::string::npos) body = http::gzip_decompress(body);
      EXPECT_EQ(body, *row.body);
    }
    for (const auto& [name, value] : row.expect_headers) {
      // Absence is written as an empty value, so a row cannot ask for a header that is present but
      // empty.
      if (value.empty()) {
        EXPECT_FALSE(reply.has(name)) << name << ": " << reply.header(name);
      } else {
        EXPECT_EQ(reply.header(name), value) << name;
      }
    }
  }
}

// The single-page rows expect this type with its charset, while the directory rows expect a bare
// "text/html". The services also differ on JavaScript: application/javascript in the first,
// text/javascript in the second.
const std::string kHtml = "text/html; charset=utf-8";
const std::string kOctets = "application/octet-stream";
// Neither coding has a q-value, so both weigh the same, and the rows that use this expect br to
// win the tie.
const std::vector<std::string> kAcceptBoth = {"Accept-Encoding: br, gzip"};

// A path that names no file is answered with status 200 and the top index, so the status proves
// little here. For the dot-dot, NUL and symlink rows it is the body that shows that the request
// did not reach the file it aimed at.
TEST_F(StaticServerTest, SinglePageAnswers) {
  // The runtime configuration is given on purpose beside the tree's own config.json: the first
  // rows must get the configuration, which route() looks at before the mount path and the tree.
  auto handle = spawn(true, "/", {{"apiUrl", "http://127.0.0.1:9/api"}});
  const Tree& t = *tree_;
  // In the q-value row br has 0.4 and gzip the default weight of 1, so gzip must win although br
  // wins a tie. The PNG row expects compression because this service types the file as octets; the
  // directory service names it image/png and sends it unencoded.
  const std::vector<Row> rows = {
      {"config.json", "GET", "/config.json", {}, 200, "application/json", R"({"apiUrl":"http://127.0.0.1:9/api"})"},
      {"config.json HEAD", "HEAD", "/config.json", {}, 200, "application/json", ""},
      {"config.json POST", "POST", "/config.json", {}, 405, std::nullopt, "", {{"allow", "GET,HEAD"}}},
      {"file", "GET", "/assets/app.js", {}, 200, "application/javascript", t.app_js},
      {"svg is octets here", "GET", "/logo.svg", {}, 200, kOctets, std::nullopt},
      {"unknown path gets the top index", "GET", "/dashboard/settings", {}, 200, kHtml, t.index},
      {"directory with an index", "GET", "/docs", {}, 200, kHtml, "<html>the documentation index page</html>"},
      {"directory without an index", "GET", "/empty_dir/", {}, 200, kHtml, t.index},
      {"no percent-decoding", "GET", "/a%20b.html", {}, 200, kHtml, "the file whose name holds percent-two-zero"},
      {"dot-dot segment", "GET", "/docs/../assets/app.js", {}, 200, kHtml, t.index},
      {"encoded dot-dot stays literal", "GET", "/%2e%2e/%2e%2e/etc/passwd", {}, 200, kHtml, t.index},
      {"encoded NUL stays literal", "GET", "/index.html%00.js", {}, 200, kHtml, t.index},
      {"symlink out of the tree", "GET", "/escape", {}, 200, kHtml, t.index},
      {"symlinked directory out of the tree", "GET", "/escape_dir/", {}, 200, kHtml, t.index},
      {"dangling symlink", "GET", "/dangling", {}, 200, kHtml, t.index},
      {"symlink inside the tree", "GET", "/inside_link", {}, 200, kOctets, t.app_js},
      {"any method", "DELETE", "/assets/app.js", {}, 200, "application/javascript", t.app_js},
      {"HEAD", "HEAD", "/assets/app.js", {}, 200, "application/javascript", ""},
      {"compressed", "GET", "/assets/app.js", kAcceptBoth, 200, "application/javascript", t.app_js,
       {{"content-encoding", "br"}, {"vary", "accept-encoding"}}},
      {"gzip by q-value", "GET", "/assets/app.js", {"Accept-Encoding: br;q=0.4, gzip"}, 200,
       "application/javascript", t.app_js, {{"content-encoding", "gzip"}}},
      {"too small to compress", "GET", "/small.txt", kAcceptBoth, 200, "text/plain", "twenty bytes of text",
       {{"content-encoding", ""}, {"vary", ""}}},
      {"png typed as octets is compressed", "GET", "/image.png", kAcceptBoth, 200, kOctets, t.png,
       {{"content-encoding", "br"}}},
  };
  check_rows(handle.port, rows);
}

// An empty root path mounts the tree at "/", and with no runtime configuration /config.json is an
// ordinary file of the tree. With no top index to fall back on, an unknown path becomes a 404 with
// a text body.
TEST_F(StaticServerTest, SinglePageWithoutTopIndexAndWithoutRuntimeConfig) {
  testing::TempDir bare;
  write_file(bare / "config.json", "{\"from\":\"file\"}");
  // The length 32 is exactly that of the literal: two bytes that cannot occur in UTF-8 and thirty
  // of ASCII. A larger number would read past the literal, so change both together.
  write_file(bare / "docs/index.html", std::string("\xff\xfe not utf-8 at all, so no index", 32));
  auto handle = spawn(true, "", {}, bare.path());
  check_rows(handle.port, {
      {"config.json from the tree", "GET", "/config.json", {}, 200, "application/json", "{\"from\":\"file\"}"},
      {"no top index", "GET", "/nothing", kAcceptBoth, 404, "text/plain; charset=utf-8", "Not found",
       {{"content-encoding", ""}}},
      {"invalid UTF-8 index", "GET", "/docs/", {}, 404, "text/plain; charset=utf-8", "Not found"},
  });
}

TEST_F(StaticServerTest, DirectoryAnswersUnderAMountPath) {
  // The root path "app" becomes the mount path "/app", while the runtime configuration is still
  // answered at /config.json, outside the mount. /application also starts with "/app", but the
  // next character is no slash, so it must get a 404.
  auto handle = spawn(false, "app", {{"k", "v"}});
  const Tree& t = *tree_;
  const auto file = tree_->root / "big.bin";
  const std::string last_modified = http::format_http_date(mtime_of(file));
  // A hundred seconds before the file's own date. Sent as If-Modified-Since it makes the file
  // count as changed, so the whole file comes; the same date in If-Unmodified-Since fails the
  // precondition with 412.
  const std::string older = "If-Modified-Since: " + http::format_http_date(mtime_of(file) - 100);
  const std::string big_len = std::to_string(t.big.size());
  // The dot-dot rows aim at files that exist: the tree's root is itself named "extracted", so
  // /app/%2e%2e/extracted/index.html would lead back to the index if it were resolved. Their 404
  // therefore shows that the segment was refused. In the range rows, -5 means offsets 102395 to
  // 102399, 102000- leaves 400 bytes, and 102400- starts just past the end and must name the full
  // size in Content-Range.
  const std::vector<Row> rows = {
      {"mount path itself", "GET", "/app", {}, 200, "text/html", t.index},
      {"mount path with slash", "GET", "/app/", {}, 200, "text/html", t.index},
      {"outside the mount", "GET", "/", {}, 404, std::nullopt, ""},
      {"outside the mount, other", "GET", "/other", {}, 404, std::nullopt, ""},
      {"prefix is not a mount", "GET", "/application", {}, 404, std::nullopt, ""},
      {"config.json at the top", "GET", "/config.json", {}, 200, "application/json", R"({"k":"v"})"},
      {"config.json of the tree under the mount", "GET", "/app/config.json", {}, 200, "application/json",
       "{\"from\":\"the tree's own file\"}"},
      {"file", "GET", "/app/assets/app.js", {}, 200, "text/javascript", t.app_js,
       {{"accept-ranges", "bytes"}, {"content-length", std::to_string(t.app_js.size())}}},
      {"directory without slash", "GET", "/app/docs?x=1", {}, 307, std::nullopt, "",
       {{"location", "/app/docs/?x=1"}}},
      {"directory with slash", "GET", "/app/docs/", {}, 200, "text/html", "<html>the documentation index page</html>"},
      {"directory without index", "GET", "/app/empty_dir/", {}, 404, std::nullopt, ""},
      {"missing file", "GET", "/app/missing.js", {}, 404, std::nullopt, ""},
      {"other method", "POST", "/app/assets/app.js", {}, 405, std::nullopt, "", {{"allow", "GET,HEAD"}}},
      {"percent-decoded", "GET", "/app/a%20b.html", {}, 200, "text/html", "the file whose name holds a space character"},
      {"dot-dot segment", "GET", "/app/docs/../index.html", {}, 404, std::nullopt, ""},
      {"encoded dot-dot", "GET", "/app/%2e%2e/extracted/index.html", {}, 404, std::nullopt, ""},
      {"encoded slash and dot-dot", "GET", "/app/docs%2f%2e%2e%2findex.html", {}, 404, std::nullopt, ""},
      {"encoded NUL", "GET", "/app/index.html%00", {}, 404, std::nullopt, ""},
      {"symlink out of the tree", "GET", "/app/escape", {}, 404, std::nullopt, ""},
      {"symlinked directory out of the tree", "GET", "/app/escape_dir/", {}, 404, std::nullopt, ""},
      {"symlink inside the tree", "GET", "/app/inside_link", {}, 200, kOctets, t.app_js},
      {"not modified", "GET", "/app/big.bin", {"If-Modified-Since: " + last_modified}, 304, std::nullopt, ""},
      {"modified since", "GET", "/app/big.bin", {older}, 200, kOctets, t.big, {{"last-modified", last_modified}}},
      {"precondition failed", "GET", "/app/big.bin",
       {"If-Unmodified-Since: " + http::format_http_date(mtime_of(file) - 100)}, 412, std::nullopt, ""},
      {"unmodified since", "GET", "/app/big.bin", {"If-Unmodified-Since: " + last_modified}, 200, kOctets, t.big},
      {"one range", "GET", "/app/big.bin", {"Range: bytes=16-31"}, 206, kOctets, t.big.substr(16, 16),
       {{"content-range", "bytes 16-31/" + big_len}}},
      {"suffix range", "GET", "/app/big.bin", {"Range: bytes=-5"}, 206, kOctets, t.big.substr(t.big.size() - 5)},
      {"open range, compression skipped", "GET", "/app/big.bin", {"Range: bytes=102000-", kAcceptBoth[0]}, 206,
       kOctets, t.big.substr(102000), {{"content-encoding", ""}}},
      {"range out of bounds", "GET", "/app/big.bin", {"Range: bytes=102400-"}, 416, std::nullopt, "",
       {{"content-range", "bytes */" + big_len}}},
      {"reversed range", "GET", "/app/big.bin", {"Range: bytes=9-2"}, 416, std::nullopt, ""},
      {"multipart range", "GET", "/app/big.bin", {"Range: bytes=0-1,5-6"}, 416, "text/plain; charset=utf-8",
       "Cannot serve multipart range requests"},
      {"precompressed brotli sibling", "GET", "/app/style.css", {"Accept-Encoding: gzip, br"}, 200, "text/css",
       "precompressed brotli sibling", {{"content-encoding", "br"}, {"vary", "accept-encoding"}}},
      {"precompressed gzip sibling", "GET", "/app/style.css", {"Accept-Encoding: gzip, br;q=0.5"}, 200, "text/css",
       "precompressed gzip sibling", {{"content-encoding", "gzip"}, {"vary", "accept-encoding"}}},
      {"no sibling without acceptance", "GET", "/app/style.css", {}, 200, "text/css",
       repeat("body { margin: 0 }\n", 10), {{"content-encoding", ""}, {"vary", "accept-encoding"}}},
      {"compressed by the layer", "GET", "/app/assets/app.js", {"Accept-Encoding: gzip"}, 200, "text/javascript",
       t.app_js, {{"content-encoding", "gzip"}, {"accept-ranges", ""}}},
      {"png is not compressed", "GET", "/app/image.png", kAcceptBoth, 200, "image/png", t.png,
       {{"content-encoding", ""}, {"vary", ""}}},
      {"svg is compressed", "GET", "/app/logo.svg", kAcceptBoth, 200, "image/svg+xml",
       "<svg xmlns=\"http://www.w3.org/2000/svg\"></svg>", {{"content-encoding", "br"}}},
  };
  check_rows(handle.port, rows);
}

// Status and body of one answer, the body decoded when the layer compressed it.
std::pair<long, std::string> fetch(uint16_t port, const std::string& path, std::vector<std::string> headers = {}) {
  HttpRequest req;
  req.headers = std::move(headers);
  const HttpReply reply = testing::http_request(port, path, req);
  const std::string encoding = reply.header("content-encoding");
  if (encoding == "br") return {reply.status, http::brotli_decompress(reply.body)};
  if (encoding == "gzip") return {reply.status, http::gzip_decompress(reply.body)};
  return {reply.status, reply.body};
}

void set_mtime(const std::filesystem::path& p, std::time_t t) {
  // utimensat takes the access time first and the modification time second. The nanoseconds are
  // set to zero, so two files given the same `t` have exactly equal dates.
  const timespec times[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0) << p;
}

// The tree changes under a running server: once a path has been answered
// (and its lookup and bytes kept), a rewritten, replaced, removed or added
// file is answered as the disk holds it now, never from what was kept.
TEST_F(StaticServerTest, AnswersFollowTheDiskAfterChanges) {
  // 132 bytes here against 200 in the next string, so the size alone tells the two versions apart
  // even if both are written within one tick of the file system's clock.
  const std::string first = repeat("the first version of the script; ", 4);
  const std::string second = repeat("a second, longer version of the script. ", 5);
  // Five times 1048576 bytes, 5242880 in all; the second version is seven bytes longer, so an
  // answer cut at the old length would be noticed.
  const std::string big_first = repeat("b", 5 << 20);  // above the size whose bytes are kept
  const std::string big_second = repeat("B", (5 << 20) + 7);
  // Kept, and large enough to be sent from the file kept open beside the bytes.
  const std::string mid_first = repeat("m", 64 << 10);
  // The same 65536 bytes in length as the first version, so the size cannot give the change away.
  // An answer that mixes old and new bytes would also fail, since no letter is shared.
  const std::string mid_second = repeat("M", 64 << 10);
  for (const bool spa : {false, true}) {
    SCOPED_TRACE(spa ? "single-page" : "directory");
    testing::TempDir site;
    // Shared by the steps that ask for a file that is not there. For the single-page service it
    // holds only while index.html has its first text, which is why the steps that remove and
    // rewrite the index come last.
    const std::string index = "<html>the index page of the site</html>";
    // A path that names no file: the top index, or an empty 404.
    const std::pair<long, std::string> miss = spa ? std::pair<long, std::string>{200, index}
                                                  : std::pair<long, std::string>{404, ""};
    write_file(site / "index.html", index);
    write_file(site / "rewritten.js", first);
    write_file(site / "touched.txt", repeat("a", 40));
    write_file(site / "replaced.txt", repeat("c", 40));
    write_file(site / "gone.txt", "a file that is removed");
    write_file(site / "big.bin", big_first);
    write_file(site / "mid.bin", mid_first);
    write_file(site / "mid-renamed.bin", mid_first);
    auto handle = spawn(spa, "/", {}, site.path());
    // Dates in the past that the test sets itself make the steps independent of the clock: one
    // moves the date by exactly sixty seconds, another keeps it exactly equal.
    const std::time_t hour_ago = std::time(nullptr) - 3600;
    set_mtime(site / "touched.txt", hour_ago);
    set_mtime(site / "replaced.txt", hour_ago);

    // `before` is the answer expected until `change` runs, `after` the one expected right behind
    // it. The steps run in order against one server and build on each other: the second starts
    // from the rewritten.js that the first left behind.
    struct Step {
      const char* name;
      std::string path;
      std::vector<std::string> headers;
      std::pair<long, std::string> before;
      std::function<void()> change;
      std::pair<long, std::string> after;
    };
    const std::vector<Step> steps = {
        {"rewritten with another size", "/rewritten.js", {}, {200, first},
         [&] { write_file(site / "rewritten.js", second); }, {200, second}},
        {"its compressed form follows", "/rewritten.js", kAcceptBoth, {200, second},
         [&] { write_file(site / "rewritten.js", first); }, {200, first}},
        {"rewritten in place, same size, another date", "/touched.txt", {}, {200, repeat("a", 40)},
         [&] {
           write_file(site / "touched.txt", repeat("A", 40));
           // Size and name stay as they were, so the modification date, now a minute later, is
           // what marks the new content.
           set_mtime(site / "touched.txt", hour_ago + 60);
         },
         {200, repeat("A", 40)}},
        {"replaced by a rename, same size and date", "/replaced.txt", {}, {200, repeat("c", 40)},
         [&] {
           write_file(site / "replacement.tmp", repeat("C", 40));
           // The replacement gets the old file's size and date, so a comparison of those two would
           // take it for the same file. What differs is the file itself.
           set_mtime(site / "replacement.tmp", hour_ago);
           // Both files exist until the rename, so the new one cannot have been given the old
           // one's inode number. Removing the old file first and writing it anew would lose that
           // certainty.
           std::filesystem::rename(site / "replacement.tmp", site / "replaced.txt");
         },
         {200, repeat("C", 40)}},
        {"large file rewritten", "/big.bin", {}, {200, big_first},
         [&] { write_file(site / "big.bin", big_second); }, {200, big_second}},
        {"kept file sent from its open file, rewritten in place, same size", "/mid.bin", {}, {200, mid_first},
         [&] { write_file(site / "mid.bin", mid_second); }, {200, mid_second}},
        {"kept file sent from its open file, replaced by a rename", "/mid-renamed.bin", {}, {200, mid_first},
         [&] {
           // No date is set here, unlike the step with the small file: this one is about a server
           // that still holds the replaced file open and must not go on sending from it.
           write_file(site / "replacement.tmp", mid_second);
           std::filesystem::rename(site / "replacement.tmp", site / "mid-renamed.bin");
         },
         {200, mid_second}},
        {"removed", "/gone.txt", {}, {200, "a file that is removed"},
         [&] { std::filesystem::remove(site / "gone.txt"); }, miss},
        {"appears after a miss", "/late.txt", {}, miss,
         [&] { write_file(site / "late.txt", "a file that came later"); }, {200, "a file that came later"}},
        {"index.html removed", "/", {}, {200, index},
         [&] { std::filesystem::remove(site / "index.html"); }, {404, spa ? "Not found" : ""}},
        {"index.html back", "/", {}, {404, spa ? "Not found" : ""},
         [&] { write_file(site / "index.html", "<html>a new index</html>"); }, {200, "<html>a new index</html>"}},
    };
    // The lambdas capture the loop's locals by reference, so the steps have to run here, while
    // `site` and the server are alive.
    for (const Step& step : steps) {
      SCOPED_TRACE(step.name);
      // Twice before the change: the second answer comes from what was kept.
      EXPECT_EQ(fetch(handle.port, step.path, step.headers), step.before);
      EXPECT_EQ(fetch(handle.port, step.path, step.headers), step.before);
      step.change();
      // Asked at once, with no pause and no second try, so a server that notices a change only
      // after some delay fails here.
      EXPECT_EQ(fetch(handle.port, step.path, step.headers), step.after);
    }
  }
}

// Conditional and range requests of the directory service as RFC 9110 has
// them. No entity tag is sent, so a client can hold none that matches: only
// "*" matches in If-Match and If-None-Match, and an If-Range entity tag never.
TEST_F(StaticServerTest, DirectoryConditionalRequests) {
  // Served over big.bin because a range of five bytes and the whole 102400 are easy to tell apart.
  auto handle = spawn(false, "/");
  const std::string& big = tree_->big;
  const std::time_t mtime = mtime_of(tree_->root / "big.bin");
  const std::string last_modified = http::format_http_date(mtime);
  // The two dates lie on either side of the real one. If-Range asks for an exact match, so both
  // must give the whole file; a check for "not newer than" would wrongly accept the later date.
  const std::string older = http::format_http_date(mtime - 100);
  const std::string newer = http::format_http_date(mtime + 100);
  const std::string range = "Range: bytes=0-4";
  // Expecting no Content-Range, beside status 200, makes sure that an ignored range leaves no
  // trace in the headers.
  const std::vector<std::pair<std::string, std::string>> whole = {{"content-range", ""}};
  const std::vector<std::pair<std::string, std::string>> first5 = {
      {"content-range", "bytes 0-4/" + std::to_string(big.size())}};
  // The order of precedence is what these rows pin down. If-Match is judged first and fails with
  // 412 even beside "If-None-Match: *"; each of the two hides its date-based partner; and a range
  // is looked at only after the preconditions have passed. On a missing file the 404 comes before
  // any of them.
  const std::vector<Row> rows = {
      {"If-Range older than the file", "GET", "/big.bin", {range, "If-Range: " + older}, 200, kOctets, big, whole},
      {"If-Range newer than the file", "GET", "/big.bin", {range, "If-Range: " + newer}, 200, kOctets, big, whole},
      {"If-Range equal to Last-Modified", "GET", "/big.bin", {range, "If-Range: " + last_modified}, 206, kOctets,
       big.substr(0, 5), first5},
      {"If-Range entity tag", "GET", "/big.bin", {range, "If-Range: \"v1\""}, 200, kOctets, big, whole},
      {"If-Range weak entity tag", "GET", "/big.bin", {range, "If-Range: W/\"v1\""}, 200, kOctets, big, whole},
      {"If-Range that does not parse", "GET", "/big.bin", {range, "If-Range: yesterday"}, 200, kOctets, big, whole},
      {"If-Range without Range", "GET", "/big.bin", {"If-Range: " + older}, 200, kOctets, big, whole},
      {"range of an unknown unit", "GET", "/big.bin", {"Range: items=0-1"}, 200, kOctets, big, whole},
      {"If-None-Match star", "GET", "/big.bin", {"If-None-Match: *"}, 304, std::nullopt, "",
       {{"last-modified", last_modified}}},
      {"If-None-Match star, HEAD", "HEAD", "/big.bin", {"If-None-Match: *"}, 304, std::nullopt, ""},
      {"If-None-Match tag", "GET", "/big.bin", {"If-None-Match: \"v1\""}, 200, kOctets, big},
      {"If-None-Match overrides If-Modified-Since", "GET", "/big.bin",
       {"If-None-Match: \"v1\", \"v2\"", "If-Modified-Since: " + last_modified}, 200, kOctets, big},
      {"If-None-Match star with an old If-Modified-Since", "GET", "/big.bin",
       {"If-None-Match: *", "If-Modified-Since: " + older}, 304, std::nullopt, ""},
      {"If-Match tag", "GET", "/big.bin", {"If-Match: \"x\""}, 412, std::nullopt, ""},
      {"If-Match tags", "GET", "/big.bin", {"If-Match: \"x\", W/\"y\""}, 412, std::nullopt, ""},
      {"If-Match star", "GET", "/big.bin", {"If-Match: *"}, 200, kOctets, big},
      {"If-Match overrides If-Unmodified-Since", "GET", "/big.bin",
       {"If-Match: *", "If-Unmodified-Since: " + older}, 200, kOctets, big},
      {"If-Match before If-None-Match", "GET", "/big.bin", {"If-Match: \"x\"", "If-None-Match: *"}, 412,
       std::nullopt, ""},
      {"If-Match star with a range", "GET", "/big.bin", {"If-Match: *", range}, 206, kOctets, big.substr(0, 5),
       first5},
      {"If-None-Match star on a missing file", "GET", "/missing.bin", {"If-None-Match: *"}, 404, std::nullopt, ""},
  };
  check_rows(handle.port, rows);
}

// Raw request heads to a static server: a target in absolute form is served
// as its path; the core's Host rules hold here as for any server on it.
TEST_F(StaticServerTest, RequestTargetsAndHost) {
  auto top = spawn(false, "/");
  // Single-page mode under a mount path, to see that the path taken out of an absolute target
  // still goes through the mount.
  auto mounted = spawn(true, "/app");
  struct Case {
    const char* name;
    uint16_t port;
    // An unfinished head: each one must end with a line break, because the loop appends the
    // Connection field and the empty line that closes the head.
    std::string head;
    std::string status_line;
    std::string body;  // checked when not empty
  };
  // Has to equal what Tree writes to small.txt.
  const std::string small = "twenty bytes of text";
  const std::vector<Case> cases = {
      {"absolute form", top.port, "GET http://127.0.0.1/small.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n",
       "HTTP/1.1 200 ", small},
      {"absolute form without Host", top.port, "GET http://127.0.0.1/small.txt HTTP/1.1\r\n", "HTTP/1.1 200 ",
       small},
      {"absolute form with a query", top.port, "GET HTTP://127.0.0.1:80/small.txt?x=1 HTTP/1.1\r\nHost: a\r\n",
       "HTTP/1.1 200 ", small},
      {"absolute form under a mount path", mounted.port,
       "GET http://localhost/app/assets/app.js HTTP/1.1\r\nHost: localhost\r\n", "HTTP/1.1 200 ", tree_->app_js},
      {"absolute form, directory redirect", top.port, "GET http://127.0.0.1/docs HTTP/1.1\r\nHost: x\r\n",
       "HTTP/1.1 307 ", ""},
      {"no Host", top.port, "GET /small.txt HTTP/1.1\r\n", "HTTP/1.1 400 ", ""},
      {"two Host fields", top.port, "GET /small.txt HTTP/1.1\r\nHost: a\r\nHost: a\r\n", "HTTP/1.1 400 ", ""},
      {"invalid Host", top.port, "GET /small.txt HTTP/1.1\r\nHost: a/b\r\n", "HTTP/1.1 400 ", ""},
      {"HTTP/1.0 without Host", top.port, "GET /small.txt HTTP/1.0\r\n", "HTTP/1.1 200 ", small},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::RawConnection conn(c.port);
    // Asking for a close lets the test read until the end of the connection instead of working out
    // the answer's length.
    ASSERT_TRUE(conn.send(c.head + "Connection: close\r\n\r\n"));
    std::string got;
    EXPECT_TRUE(conn.wait_closed(5s, &got));
    // Only the start is compared, so the reason phrase after the status code is free. The HTTP/1.0
    // request is expected to be answered with an HTTP/1.1 status line as well.
    EXPECT_EQ(got.substr(0, c.status_line.size()), c.status_line) << got.substr(0, 200);
    if (!c.body.empty()) {
      // The body starts four bytes after the beginning of the first empty line and is compared
      // raw, up to the close, so it must arrive without chunked framing.
      EXPECT_EQ(got.substr(got.find("\r\n\r\n") + 4), c.body);
    }
  }
  // The redirect names the path, not the absolute target.
  testing::RawConnection conn(top.port);
  ASSERT_TRUE(conn.send("GET http://127.0.0.1/docs?q=1 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  std::string got;
  EXPECT_TRUE(conn.wait_closed(5s, &got));
  // The line break at the end of the searched text pins the whole value: anything after the query
  // would fail. Header names are matched in lower case, as the server writes them.
  EXPECT_NE(got.find("location: /docs/?q=1\r\n"), std::string::npos) << got;
}

TEST_F(StaticServerTest, MountPathWithTrailingSlash) {
  // The trailing slash is kept in the mount path. "/app" then does not start with "/app/" and gets
  // a 404, while "/app/docs/" is cut at the mount's last slash and looked up as "/docs/".
  auto handle = spawn(false, "/app/");
  check_rows(handle.port, {
      {"without the slash", "GET", "/app", {}, 404, std::nullopt, ""},
      {"with the slash", "GET", "/app/", {}, 200, "text/html", tree_->index},
      {"below", "GET", "/app/docs/", {}, 200, "text/html", "<html>the documentation index page</html>"},
      {"config.json is a path like any other", "GET", "/config.json", {}, 404, std::nullopt, ""},
  });
}

TEST_F(StaticServerTest, DirectoryAnswersAtTheTop) {
  // A root path of "." is the same as "/". In the row with "//docs" the redirect must collapse the
  // slashes, because a client would read a location of "//docs/" as a host named docs.
  auto handle = spawn(false, ".");
  check_rows(handle.port, {
      {"top", "GET", "/", {}, 200, "text/html", tree_->index},
      {"directory without slash", "GET", "/docs", {}, 307, std::nullopt, "", {{"location", "/docs/"}}},
      {"redirect stays on this host", "GET", "//docs", {}, 307, std::nullopt, "", {{"location", "/docs/"}}},
      // An encoded slash is part of a name, and no name holds one.
      {"encoded slash alone", "GET", "/%2F", {}, 404, std::nullopt, ""},
      {"encoded slash between names", "GET", "/docs%2Findex.html", {}, 404, std::nullopt, ""},
      {"encoded slash in small letters", "GET", "/docs%2findex.html", {}, 404, std::nullopt, ""},
      {"encoded slash after a directory", "GET", "/docs/%2F", {}, 404, std::nullopt, ""},
      {"config.json is the tree's file", "GET", "/config.json", {}, 200, "application/json",
       "{\"from\":\"the tree's own file\"}"},
      {"HEAD", "HEAD", "/assets/app.js", {}, 200, "text/javascript", "",
       {{"content-length", std::to_string(tree_->app_js.size())}}},
  });
}

TEST(StaticMountPath, FromRootPath) {
  // Three spellings of the current directory collapse to "/". Other values gain at most a leading
  // slash; a trailing one is kept, which changes how the bare path is answered.
  const std::pair<const char*, const char*> rows[] = {
      {"", "/"}, {".", "/"}, {"./", "/"}, {"/", "/"}, {"app", "/app"}, {"/app", "/app"}, {"/app/", "/app/"},
      {"app/x/", "/app/x/"},
  };
  for (const auto& [root, mount] : rows) EXPECT_EQ(mount_path(root), mount) << root;
}

TEST(StaticRange, Parsing) {
  using K = ByteRange::Kind;
  // Hides the request row of the same name inside this test. `first` and `length` have meaning for
  // a Single range; for the other kinds they are filled with zeros and not compared.
  struct Row {
    const char* header;
    uint64_t size;
    K kind;
    uint64_t first, length;
  };
  // With a size of 10, "2-" covers offsets 2 to 9 and so 8 bytes, "-3" starts at 7, "-30" is cut
  // to the whole file, and "5-100" ends at offset 9 with 5 bytes. Malformed bounds count as
  // unsatisfiable, whereas an unknown unit means that the header is ignored. A list is Multiple
  // even when one of its ranges lies outside the file.
  const Row rows[] = {
      {"bytes=0-0", 10, K::Single, 0, 1},        {"bytes=2-", 10, K::Single, 2, 8},
      {"bytes=-3", 10, K::Single, 7, 3},         {"bytes=-30", 10, K::Single, 0, 10},
      {"bytes=5-100", 10, K::Single, 5, 5},      {"bytes = 1-2", 10, K::Single, 1, 2},
      {"bytes=10-", 10, K::Unsatisfiable, 0, 0}, {"bytes=-0", 10, K::Unsatisfiable, 0, 0},
      {"bytes=0-", 0, K::Unsatisfiable, 0, 0},   {"bytes=3-1", 10, K::Unsatisfiable, 0, 0},
      {"items=0-1", 10, K::Whole, 0, 0}, {"bytes=a-b", 10, K::Unsatisfiable, 0, 0},
      {"bytes=", 10, K::Unsatisfiable, 0, 0},    {"bytes=0-1,3-4", 10, K::Multiple, 0, 0},
      {"bytes=0-1, 20-30", 10, K::Multiple, 0, 0},
  };
  for (const auto& row : rows) {
    const ByteRange r = parse_range(row.header, row.size);
    EXPECT_EQ(r.kind, row.kind) << row.header;
    if (row.kind == K::Single) {
      EXPECT_EQ(r.first, row.first) << row.header;
      EXPECT_EQ(r.length, row.length) << row.header;
    }
  }
}

TEST_F(StaticServerTest, SpawnFailures) {
  // Has to exist before the failing call, since the warning is logged while the server is being
  // started.
  log::CaptureSink sink;
  StaticServerConfig c;
  c.service_name = "web";
  c.bind_address = "127.0.0.1";
  // A name in an existing directory that nothing creates. The port is still 0, so the failure can
  // come only from the directory check and not from a busy port.
  c.serve_dir = tree_->dir / "removed";
  auto missing = spawn_static_server(rt_.executor(), c);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), ErrorKind::FileSystem);
  EXPECT_EQ(missing.error().message(), "Static serve directory does not exist");
  EXPECT_EQ(missing.error().path(), c.serve_dir);

  auto first = spawn(true, "/");
  c.serve_dir = tree_->root;
  // The port that the first server was given and still holds, so the second bind must fail. The
  // directory is valid by now, which lets the call get that far.
  c.port = first.port;
  auto taken = spawn_static_server(rt_.executor(), c);
  ASSERT_FALSE(taken.ok());
  // The last part is the operating system's text for the error; the message is compared as a
  // whole, so the address and the reason must both be in it.
  const std::string expected =
      "Failed to bind static server to 127.0.0.1:" + std::to_string(c.port) + ": Address already in use";
  EXPECT_EQ(taken.error().to_string(), "Service 'web' error: " + expected);
  // The same text goes to the log and to the caller, the latter with the service's name in front.
  EXPECT_TRUE(sink.contains(log::Level::Warn, expected));
  // The first server is untouched.
  EXPECT_EQ(testing::http_request(first.port, "/").status, 200);
}

TEST_F(StaticServerTest, ShutdownLogsAndFreesThePort) {
  log::CaptureSink sink;
  auto handle = spawn(true, "/");
  const std::string address = handle.address;
  const uint16_t port = handle.port;
  EXPECT_TRUE(sink.contains(log::Level::Info, "Static server listening on http://" + address));
  EXPECT_EQ(testing::http_request(port, "/").status, 200);

  // Replacing the handle drops the earlier sender: that server stops.
  const runtime::TaskHandle<void> first = handle.task;
  // The right side runs first, so for a moment both servers are up. The assignment then replaces
  // the old sender, and that is the only signal the first server gets.
  handle = spawn(false, "/");
  ASSERT_TRUE(join(first));
  EXPECT_TRUE(sink.contains(log::Level::Debug, "Static server on " + address + " received shutdown signal"));
  EXPECT_TRUE(sink.contains(log::Level::Info, "Static server on " + address + " shut down"));
  // The second server was bound while the first still held its port, so it cannot have taken the
  // same one. Status 0 therefore means that nobody listens there any more.
  EXPECT_EQ(testing::http_request(port, "/").status, 0);  // refused

  // An explicit send reports true because the sender still has its channel. Its destructor signals
  // once more at the end of the test, which has no further effect.
  EXPECT_TRUE(handle.shutdown.send());
  EXPECT_TRUE(join(handle.task));
  // The port can be bound again at once.
  StaticServerConfig c;
  c.bind_address = "127.0.0.1";
  c.port = handle.port;
  c.serve_dir = tree_->root;
  auto again = spawn_static_server(rt_.executor(), c);
  ASSERT_TRUE(again.ok());
  // This server was started without spawn(), so its task is added by hand; otherwise TearDown()
  // would not wait for it.
  tasks_.push_back(again->task);
}

TEST_F(StaticServerTest, SpawnAndStopInABoundedLoop) {
  // The two remainders vary independently: i % 2 switches the service, i % 3 chooses between a
  // connection dropped early, a full request and no client at all. Each combination comes up
  // within six rounds.
  for (int i = 0; i < 50; ++i) {
    auto handle = spawn(i % 2 == 0, "/");
    if (i % 3 == 0) {
      // The connection is a temporary and is destroyed at the end of this statement, right after
      // the send.
      testing::RawConnection(handle.port).send("GET / HTTP/1.1\r\n");  // cut off mid-head
    } else if (i % 3 == 1) {
      EXPECT_EQ(testing::http_request(handle.port, "/").status, 200);
    }
    handle.shutdown.send();
    // Waiting inside the loop keeps at most one server alive at a time and names the round that
    // failed to stop.
    ASSERT_TRUE(join(handle.task)) << i;
  }
}

TEST_F(StaticServerTest, ShutdownLetsARunningDownloadFinish) {
  testing::TempDir large;
  // 40 bytes times 200000. The check further down that the task is unfinished needs an answer too
  // large to disappear into the connection's buffers before the client reads on.
  const std::string content = repeat("large file content, streamed from disk. ", 200000);  // 8 MB
  write_file(large / "large.bin", content);
  auto handle = spawn(false, "/", {}, large.path());
  testing::RawConnection client(handle.port);
  ASSERT_TRUE(client.send("GET /large.bin HTTP/1.1\r\nHost: x\r\n\r\n"));
  // Stops soon after the first thousand bytes, which shows that the answer is under way, and then
  // leaves the rest unread while the shutdown is sent.
  std::string got = client.read_until([](const std::string& s) { return s.size() > 1000; }, 5s);

  handle.shutdown.send();
  // The listener closes at once (on its own strand), the task goes on.
  const uint16_t port = handle.port;
  // The listener closes a little after send() returns, so the attempt to connect is repeated until
  // it fails instead of being made once.
  testing::run_async(rt_, testing::eventually([port] { return !testing::RawConnection(port).connected(); }));
  // Must come before the client reads on: the open download is what keeps the task from ending.
  EXPECT_FALSE(handle.task.finished());

  std::string rest;
  // The request did not ask for a close, so the server has to end the connection by itself once
  // the answer is out.
  EXPECT_TRUE(client.wait_closed(20s, &rest));
  got += rest;
  const size_t head = got.find("\r\n\r\n");
  ASSERT_NE(head, std::string::npos);
  // Counts the bytes behind the head: total minus the head's length minus the four bytes of the
  // empty line. A download cut short by the shutdown would come out smaller.
  EXPECT_EQ(got.size() - head - 4, content.size());
  EXPECT_TRUE(join(handle.task));
}

// Hostile and broken clients, each round all at once: every one is answered
// as the file services and the core say or has its connection closed, the
// server goes on serving others, and no descriptor (a connection, a file
// opened for a large answer) is left open once the server has shut down.
TEST_F(StaticServerTest, BadInputInABoundedLoopLeavesNothingOpen) {
  using namespace std::string_literals;
  testing::TempDir site;
  write_file(site / "index.html", "<html>index</html>");
  write_file(site / "big.bin", repeat("a large file read from disk per answer. ", 160000));  // 6.4 MB
  std::filesystem::create_symlink(tree_->outside / "secret.txt", site / "escape");
  // Separate from the fixture's spawn() because it sets timeouts. These servers are not in
  // `tasks_`, so the test has to join each one itself.
  auto spawn_site = [&] {
    StaticServerConfig c;
    c.service_name = "web";
    c.bind_address = "127.0.0.1";
    c.serve_dir = site.path();
    // Short limits, so that the clients that send nothing or stop inside a header are closed well
    // within the five seconds the test waits for them.
    c.server_options.header_timeout = 200ms;
    c.server_options.idle_timeout = 200ms;
    auto handle = spawn_static_server(rt_.executor(), c);
    EXPECT_TRUE(handle.ok()) << handle.error().to_string();
    return std::move(handle).value();
  };
  // Descriptors that the first server and client open once for good (the
  // reactors of the shared context and of each connection loop, libcurl's
  // set-up) are there before counting.
  {
    auto warm = spawn_site();
    // One request for each runtime thread, and for the large file, so that what is opened on first
    // use is opened now and not counted as a leak later.
    for (size_t i = 0; i < rt_.threads(); ++i) EXPECT_EQ(testing::http_request(warm.port, "/big.bin").status, 200);
    warm.shutdown.send();
    ASSERT_TRUE(join(warm.task));
  }
  // Taken after the warm-up server has ended; a snapshot while it ran would include its listener
  // and hide a descriptor of the same kind.
  const testing::FdSnapshot before = testing::open_fds();

  struct Client {
    const char* name;
    std::string bytes;
    std::string answer;  // prefix of the answer; "" when the connection just closes
    bool vanishes = false;  // goes away after the first bytes of the answer
  };
  const std::string close = "Host: x\r\nConnection: close\r\n\r\n";
  // A complete request that follows a body of unknown length. If the server took it for the next
  // request, a second status line would appear in the answer, which the loop below looks for.
  const std::string smuggled = "GET /index.html HTTP/1.1\r\n" + close;
  // The row with a raw NUL needs its `s` suffix: built from a plain literal, the string would end
  // at that byte and the rest of the request would be lost.
  const std::vector<Client> clients = {
      {"dot-dot", "GET /../../../etc/passwd HTTP/1.1\r\n" + close, "HTTP/1.1 404 "},
      {"encoded dot-dot", "GET /%2e%2e/%2e%2e/etc/passwd HTTP/1.1\r\n" + close, "HTTP/1.1 404 "},
      {"NUL in the target", "GET /index.html\0.js HTTP/1.1\r\n"s + close, "HTTP/1.1 400 "},
      {"encoded NUL", "GET /index.html%00 HTTP/1.1\r\n" + close, "HTTP/1.1 404 "},
      {"symlink out of the tree", "GET /escape HTTP/1.1\r\n" + close, "HTTP/1.1 404 "},
      {"over-long header", "GET / HTTP/1.1\r\nX-Big: " + std::string(40000, 'b') + "\r\n" + close, "HTTP/1.1 431 "},
      {"range out of bounds", "GET /big.bin HTTP/1.1\r\nRange: bytes=99999999-\r\n" + close, "HTTP/1.1 416 "},
      {"multipart range", "GET /big.bin HTTP/1.1\r\nRange: bytes=0-1,5-6\r\n" + close, "HTTP/1.1 416 "},
      {"slowloris", "GET / HTTP/1.1\r\nHost: x\r\nX-Slow: ", ""},
      {"silent", "", ""},
      {"vanishes mid-answer", "GET /big.bin HTTP/1.1\r\n" + close, "HTTP/1.1 200 ", true},
      {"plain request", "GET /index.html HTTP/1.1\r\n" + close, "HTTP/1.1 200 "},
      // A body whose end is unknown, and a request behind it that must not
      // be served as the next one.
      {"Transfer-Encoding gzip", "POST /index.html HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n" + smuggled,
       "HTTP/1.1 501 "},
      {"chunked not last", "GET /index.html HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, gzip\r\n\r\n" + smuggled,
       "HTTP/1.1 400 "},
  };
  auto handle = spawn_site();
  for (int round = 0; round < 6; ++round) {
    // Lives for one round, so the client sides are closed before the next round and before the
    // descriptors are counted.
    std::vector<std::unique_ptr<testing::RawConnection>> open;
    for (const Client& c : clients) {
      open.push_back(std::make_unique<testing::RawConnection>(handle.port));
      ASSERT_TRUE(open.back()->connected()) << c.name;
      if (!c.bytes.empty()) {
        ASSERT_TRUE(open.back()->send(c.bytes)) << c.name;
      }
    }
    // Answers are read only after all clients of the round have sent, and `open` has the order of
    // `clients`, so one index serves both.
    for (size_t i = 0; i < clients.size(); ++i) {
      const Client& c = clients[i];
      SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
      std::string got;
      if (c.vanishes) {
        // A little over 4096 of the 6.4 million bytes, so the server is still sending when the
        // client goes away.
        got = open[i]->read_until([](const std::string& s) { return s.size() > 4096; }, 5s);
        open[i]->close();
      } else {
        EXPECT_TRUE(open[i]->wait_closed(5s, &got));
      }
      // With an empty `answer` this compares two empty strings and passes, so those clients are
      // held to the close and to the check below.
      EXPECT_EQ(got.substr(0, c.answer.size()), c.answer) << got.substr(0, 200);
      // One request each: never a second answer.
      EXPECT_EQ(got.find("HTTP/1.1 ", 1), std::string::npos) << got.substr(0, 200);
    }
    // An ordinary request after each round shows that the bad ones did not use up or stop the
    // server.
    EXPECT_EQ(testing::http_request(handle.port, "/index.html").status, 200);
  }
  handle.shutdown.send();
  // The count below makes sense only after the task has ended, since that is when the listener and
  // the server's connections are gone.
  ASSERT_TRUE(join(handle.task));
  EXPECT_EQ(testing::fds_opened_since(before), std::vector<std::string>{});
}

// The curl program itself, speaking HTTP/2 from the first byte.
TEST_F(StaticServerTest, Http2PriorKnowledgeWithCurl) {
  auto handle = spawn(true, "/");
  // Headers go to standard output and the body is thrown away, so the captured text starts with
  // the status line. Error output is merged in, so that a failed check shows why curl gave up, and
  // the time limit keeps a stalled transfer from blocking the test.
  const std::string cmd = "curl -s --max-time 10 --http2-prior-knowledge -H 'Accept-Encoding: br' -D - -o /dev/null "
                          "http://127.0.0.1:" + std::to_string(handle.port) + "/assets/app.js 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  // rfind with position 0 can match only at the very start, so this asks whether the output begins
  // with the HTTP/2 status line. If curl cannot be run, popen still succeeds and the shell's
  // message ends up here.
  EXPECT_EQ(out.rfind("HTTP/2 200", 0), 0u) << out;
  EXPECT_NE(out.find("cache-control: public, max-age=31536000, immutable"), std::string::npos) << out;
  EXPECT_NE(out.find("content-encoding: br"), std::string::npos) << out;
  EXPECT_NE(out.find("content-type: application/javascript"), std::string::npos) << out;
}

}  // namespace
}  // namespace zorvane::reconciler
